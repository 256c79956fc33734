// CMapObject: the base of the mapper's core classes. Each names itself for
// the logs through GetTypeName. Objects are deleted through their own
// class (or an interface with a virtual destructor), never through this
// base, whose destructor is therefore protected and not virtual.
#ifndef MAPPER_CORE_MAP_OBJECT_H_
#define MAPPER_CORE_MAP_OBJECT_H_

class CMapObject {
 public:
  CMapObject() = default;
  CMapObject(const CMapObject&) = delete;
  CMapObject& operator=(const CMapObject&) = delete;

  // The class's name, constant ANSI text.
  [[nodiscard]] virtual const char* GetTypeName() const = 0;

 protected:
  ~CMapObject() = default;
};

#endif  // MAPPER_CORE_MAP_OBJECT_H_

#include "servicelayer/dbfiles/db_shrink.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/dbfiles/db_variant_extras.h"
#include "servicelayer/dbfiles/db_export.h"
#include "servicelayer/dbfiles/db_merge.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

constexpr int kLoaderArena = 0;

// A text from PathJoin, freed with its scope.
class JoinedPath {
 public:
  JoinedPath(const char* path, const char* name) : p_(PathJoin(path, name)) {}
  ~JoinedPath() { std::free(p_); }
  JoinedPath(const JoinedPath&) = delete;
  JoinedPath& operator=(const JoinedPath&) = delete;
  [[nodiscard]] const char* get() const { return p_; }

 private:
  char* p_;
};

int shDeleteBif(const char* path, DirWalkContext* context) {
  if (!FileExists(path)) return 1;
  (void)FileMakeWritable(path);
  OsDeleteFile(path);
  if (!FileExists(path)) return 1;
  context->code = kShrinkBifNotDeleted;
  return 0;
}

// Gives out ids, with their directory pages, until the highest id given
// out is at least `id`.
bool shRaiseHighestId(uint32_t id) {
  OsFile h = DbHandle();
  while (DbHdrGetHighestId(h) < id) {
    if (DbDirAllocId() == 0) return false;
  }
  return true;
}

uint32_t shImportFirst(const char* bif, uint32_t id, const DbVariantExtras& extras) {
  OsFile h = DbHandle();
  uint32_t before = DbHdrGetHighestId(h);
  // Ids come in ascending order; a lower one would overwrite a slot.
  if (id == 0 || before >= id) return kShrinkLoadFailed;
  if (!shRaiseHighestId(id - 1)) return kShrinkLoadFailed;
  if (DbHdrSetHighestId(h, id - 1) != kPfOk) return kShrinkLoadFailed;
  int loaded = BifLoadFile(bif);
  DbAttrIndexFree();
  MemArenaFreeAll(kLoaderArena);
  if (loaded != kBifLoadOk || DbHdrGetHighestId(h) != id || !DbRefIsSet(DbGetComponentRef(id)) ||
      !DbRestoreVariantExtras(id, extras))
    return kShrinkLoadFailed;
  return DbHdrSetHighestId(h, std::max(before, id)) == kPfOk ? kShrinkOk : kShrinkLoadFailed;
}

// A further variant goes back without the checks of a language install:
// it was installed already, and group merges since may have given the
// variants different groups.
uint32_t shImportVariant(const char* bif, uint32_t id, const DbVariantExtras& extras) {
  int loaded = BifLoadFile(bif);
  DbAttrIndexFree();
  MemArenaFreeAll(kLoaderArena);
  uint32_t temporary = DbHdrGetHighestId(DbHandle());
  if (loaded != kBifLoadOk || !DbRestoreVariantExtras(temporary, extras))
    return kShrinkLoadFailed;
  return DbLinkLanguageVariant(temporary, id);
}

// Runs one pass over the list: the first variants or the further ones.
uint32_t shWalkList(const std::vector<ShrinkEntry>& list, bool firstVariants,
                    const std::vector<DbVariantExtras>& extras) {
  if (list.empty()) return kShrinkEmpty;
  if (list.size() != extras.size()) return kShrinkLoadFailed;
  for (size_t i = 0; i < list.size(); ++i) {
    const ShrinkEntry& e = list[i];
    if (e.firstVariant != firstVariants) continue;
    uint32_t rc = firstVariants ? shImportFirst(e.bif.c_str(), e.component, extras[i])
                                : shImportVariant(e.bif.c_str(), e.component, extras[i]);
    if (rc != kShrinkOk) return rc;
  }
  return kShrinkOk;
}

bool shSumsToZero(const char* path) {
  OsFile h = OsOpenFile(path);
  uint32_t sum = 1;
  bool ok = h != kOsInvalidFile && DbWholeFileSum(h, &sum) == kPfOk && sum == 0;
  OsCloseFile(h);
  return ok;
}

// Gives the rebuilt file at `target` the mode and owner of the live file,
// so that the swap leaves the live file as it was (a read-only file stays
// read-only, a private one private), and makes that durable.
bool shTakeModeAndOwner(const char* livePath, const char* target) {
  OsFile like = OsOpenFile(livePath);
  if (like == kOsInvalidFile) return false;
  OsFile to = OsOpenFile(target);
  bool ok = to != kOsInvalidFile && platform::CopyModeAndOwner(like, to) && OsSyncFile(to);
  OsCloseFile(to);
  OsCloseFile(like);
  return ok;
}

// Builds `target` from the exported files; its highest id given out ends
// at least at `highestId`, the live file's, so that the ids of components
// uninstalled above the survivors are never given out again.
uint32_t shRebuild(const std::vector<ShrinkEntry>& list, const char* target,
                   const std::vector<DbVariantExtras>& extras, uint32_t highestId) {
  if (FileExists(target)) OsDeleteFile(target);
  if (FileExists(target) || DbCreate(target, kDbHeaderText, kDbDefaultSlots) != kPfOk)
    return kShrinkTargetFailed;
  bool own = DbOwnComponentMode();
  DbSetOwnComponentMode(false);
  DbResetCaches();
  uint32_t rc = shWalkList(list, true, extras);
  if (rc == kShrinkOk) rc = shWalkList(list, false, extras);
  if (rc == kShrinkOk && !shRaiseHighestId(highestId)) rc = kShrinkLoadFailed;
  DbSetOwnComponentMode(own);
  DbResetCaches();
  if (DbClose(1) != kPfOk && rc == kShrinkOk) rc = kShrinkTargetFailed;
  return rc;
}

}  // namespace

uint32_t ShrinkDeleteBifs(const char* livePath) {
  OsAssertGlobalLockHeld();
  JoinedPath pattern(livePath, kShrinkBifPattern);
  if (pattern.get() == nullptr) return kShrinkNoPath;
  DirWalkContext context{};
  switch (DirWalk(pattern.get(), shDeleteBif, &context)) {
    case kDirWalkDone:
      return context.count == 0 ? kShrinkNoFiles : context.code;
    case kDirWalkNoMemory:
      return kShrinkNoPath;
    case kDirWalkNoDirectory:
      return kShrinkEmpty;
    case kDirWalkStopped:
      return context.code;
    default:
      return kShrinkBifWriteFailed;
  }
}

uint32_t ShrinkExportAll(const char* livePath, std::vector<ShrinkEntry>* list,
                         std::vector<DbVariantExtras>* extras) {
  OsAssertGlobalLockHeld();
  extras->clear();
  uint32_t n = 0;
  uint32_t highest = DbGetHighestComponentId();
  uint32_t limit = DbChainLimit(DbHandle());
  for (uint32_t id = 1; id != 0 && id <= highest; ++id) {
    DbRef v = DbGetComponentRef(id);
    for (uint32_t steps = 0; DbRefIsSet(v); ++steps, ++n) {
      if (steps >= limit) return kShrinkLoadFailed;
      char name[16];
      std::snprintf(name, sizeof name, "%" PRIu32 ".bif", n);
      JoinedPath bif(livePath, name);
      if (bif.get() == nullptr) return kShrinkNoPath;
      list->push_back(ShrinkEntry{bif.get(), steps == 0, id});
      if (!DbCollectVariantExtras(v, &extras->emplace_back())) return kShrinkLoadFailed;
      int rc = DbExportComponent(v, bif.get());
      if (rc == kDbExportUnreadable) return kShrinkLoadFailed;
      if (rc != kDbExportOk) return static_cast<uint32_t>(rc);
      if (!DbGetFieldRef(v, kDbCompNextVariant, &v)) return kShrinkLoadFailed;
    }
  }
  return kShrinkOk;
}

uint32_t ShrinkDatabase(const char* livePath) {
  OsAssertGlobalLockHeld();
  uint32_t rc = ShrinkDeleteBifs(livePath);
  if (rc != kShrinkOk && rc != kShrinkNoFiles) {
    DbClose(1);
    return rc;
  }
  JoinedPath oldList(livePath, kShrinkListName);
  JoinedPath target(livePath, kShrinkTargetName);
  if (!FileExists(livePath)) {
    DbClose(1);
    return kShrinkNoDatabase;
  }
  if (oldList.get() == nullptr || target.get() == nullptr) {
    DbClose(1);
    return kShrinkNoPath;
  }
  if (platform::EntryExists(oldList.get())) OsDeleteFile(oldList.get());
  std::vector<ShrinkEntry> list;
  std::vector<DbVariantExtras> extras;
  uint32_t highestId = DbGetHighestComponentId();
  rc = ShrinkExportAll(livePath, &list, &extras);
  if (DbClose(1) != kPfOk && rc == kShrinkOk) rc = kShrinkListFailed;
  if (rc == kShrinkOk) rc = shRebuild(list, target.get(), extras, highestId);
  (void)ShrinkDeleteBifs(livePath);
  if (rc == kShrinkOk && !shSumsToZero(target.get())) rc = kShrinkBadCopy;
  if (rc == kShrinkOk && !shTakeModeAndOwner(livePath, target.get())) rc = kShrinkNotSwapped;
  if (rc == kShrinkOk && !OsReplaceFile(target.get(), livePath)) rc = kShrinkNotSwapped;
  if (rc != kShrinkOk && FileExists(target.get())) OsDeleteFile(target.get());
  return rc;
}

/*
 * Keeps per-handle cursor state in a function-local map made on first use. Each entry owns a heap
 * MaCursorState, so the pointers handed out stay put until that handle is erased. Read-only
 * lookups use maFind and never create state. The setters and MaTableOwner use maFindOrMake, which
 * turns an allocation failure into null instead of an exception.
 */
#include "servicelayer/runtime/statistics/ma_cursors.h"

#include <map>
#include <memory>
#include <new>
#include <vector>

namespace {

struct MaRowIteration {
  uint32_t component;
  uint32_t group;
  uint32_t row;
};

struct MaCursorState {
  DbTableOwner owner;
  std::vector<MaRowIteration> iterations;
};

std::map<uint32_t, std::unique_ptr<MaCursorState>> &maStates() {
  static std::map<uint32_t, std::unique_ptr<MaCursorState>> states;
  return states;
}

MaCursorState *maFind(uint32_t handle) {
  auto it = maStates().find(handle);
  return it == maStates().end() ? nullptr : it->second.get();
}

MaCursorState *maFindOrMake(uint32_t handle) {
  if (MaCursorState *s = maFind(handle)) return s;
  // Either the state or the map node can fail to allocate; both failures return null.
  try {
    auto made = std::make_unique<MaCursorState>();
    MaCursorState *s = made.get();
    maStates().emplace(handle, std::move(made));
    return s;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

void MaSetRowIterator(uint32_t handle, uint32_t component, uint32_t group, uint32_t row) {
  MaCursorState *s = maFindOrMake(handle);
  if (s == nullptr) return;
  // Keeps one record per (component, group): an existing one is overwritten, never duplicated.
  for (MaRowIteration &it : s->iterations) {
    if (it.component == component && it.group == group) {
      it.row = row;
      return;
    }
  }
  try {
    s->iterations.push_back(MaRowIteration{component, group, row});
  } catch (const std::bad_alloc &) {
  }
}

uint32_t MaGetRowIterator(uint32_t handle, uint32_t component, uint32_t group) {
  const MaCursorState *s = maFind(handle);
  if (s == nullptr) return kMaNoRow;
  for (const MaRowIteration &it : s->iterations)
    if (it.component == component && it.group == group) return it.row;
  return kMaNoRow;
}

DbTableOwner *MaTableOwner(uint32_t handle) {
  MaCursorState *s = maFindOrMake(handle);
  return s == nullptr ? nullptr : &s->owner;
}

void MaResetCursors() {
  for (auto &[handle, state] : maStates()) {
    // Assigning a fresh DbTableOwner empties it in place, so pointers from MaTableOwner stay
    // valid.
    state->owner = DbTableOwner{};
    state->iterations.clear();
  }
}

void MaForgetCursors(uint32_t handle) { maStates().erase(handle); }

void MaResetAll() { maStates().clear(); }

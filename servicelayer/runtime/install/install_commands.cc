#include "servicelayer/runtime/install/install_commands.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "common/dmi_date.h"
#include "dmi/indication_block.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/time.h"
#include "platform/os/user_access.h"
#include "platform/os/win32_error.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_lang_switch.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/dbfiles/db_autoinstall.h"
#include "servicelayer/dbfiles/db_merge.h"
#include "servicelayer/dbfiles/scratch_files.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/client_adapters.h"
#include "servicelayer/runtime/dispatch/dispatch.h"
#include "servicelayer/runtime/dispatch/privilege.h"
#include "servicelayer/runtime/install/inst_indication.h"
#include "servicelayer/runtime/install/mif_install.h"
#include "servicelayer/runtime/namecache/name_cache.h"

namespace {

constexpr uint32_t kOwnComponent = 1;
constexpr uint32_t kIdentityGroup = 1;
constexpr uint32_t kFileName = 2;
constexpr uint32_t kFileText = 3;
constexpr uint32_t kGroupFileName = 6;
constexpr uint32_t kGroupFileText = 7;
constexpr uint32_t kErrorPathMax = 259;
constexpr uint32_t kOffDeletedLanguage = 68;  // 0x503
constexpr uint32_t kOffDeletedGroup = 68;     // 0x505
constexpr uint32_t kCopyChunk = 64 * 1024;
constexpr uint32_t kClassTableComponentAdded = 0;
constexpr uint32_t kClassTableComponentRemoved = 1;
constexpr uint32_t kClassTableGroupChanged = 2;

InstHooks& hooks() {
  static InstHooks h;
  return h;
}

// The default delivery: stamped with the date, to every management
// application; an own announcement is not audited.
void deliverOwn(std::vector<uint8_t>* block) {
  char now[kDmiDateSize];
  DmiDateFromTime(now, platform::TimeNow64());
  std::memcpy(block->data() + kIndOffDate, now, kIndDateSize);
  BlockView view(block->data(), static_cast<uint32_t>(block->size()), 0);
  MaBroadcastIndication(view);
}

void deliver(std::vector<uint8_t> block) {
  if (block.empty()) return;
  if (hooks().deliver != nullptr) {
    hooks().deliver(&block);
  } else {
    deliverOwn(&block);
  }
}

bool isInstallFamily(uint32_t code) {
  return code == cmd::kCiInstall || code == cmd::kAddComponent;
}

// The uid a named file is opened as when the command has no sender.
constexpr uint32_t kInstUnknownCallerUid = 65534;

// A MIF file copied in for an install is at most this large; a larger (or
// sparse) file would fill the database's folder and hold the task thread.
constexpr uint64_t kInstMaxMifFileSize = 64ull << 20;

// A scratch file in "mifdb" that is removed on every way out.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch() {
    if (!path_.empty()) platform::Fs().remove(path_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Creates the file (0600, exclusive) and writes `n` bytes, or copies the
  // open file `from` when it is valid. False when anything failed.
  bool Fill(const char* prefix, const uint8_t* data, uint32_t n, platform::FileHandle from) {
    platform::UniqueFile f(platform::Fs().createTemp(SlDbMifdbDir(), prefix, &path_));
    if (!f.valid()) return false;
    if (from == platform::kInvalidFile) return writeAll(f.get(), data, n);
    std::vector<uint8_t> buf(kCopyChunk);
    uint64_t copied = 0;
    for (;;) {
      int64_t got = platform::Fs().read(from, buf.data(), buf.size());
      if (got < 0) return false;
      if (got == 0) return true;
      copied += static_cast<uint64_t>(got);
      if (copied > kInstMaxMifFileSize) return false;
      if (!writeAll(f.get(), buf.data(), static_cast<uint32_t>(got))) return false;
    }
  }
  const std::string& path() const { return path_; }

 private:
  static bool writeAll(platform::FileHandle h, const uint8_t* p, uint32_t n) {
    while (n != 0) {
      int64_t put = platform::Fs().write(h, p, n);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<uint32_t>(put);
    }
    return true;
  }
  std::string path_;
};

// The text of a counted string of the block, trailing NULs dropped.
std::string textOf(const BlockBytes& counted) {
  std::string s(reinterpret_cast<const char*>(counted.data) + 4, counted.size - 4);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// One file of an install: the source to compile (a scratch copy in every
// case, so the compiler reads what was checked) and the base name of its
// error and kept work files.
uint32_t prepareSource(uint32_t type, const BlockBytes& counted, uint32_t uid, Scratch* scratch,
                       std::string* base, std::string* shownName) {
  if (type == kFileText || type == kGroupFileText) {
    if (!scratch->Fill(kSlScratchMifText, counted.data + 4, counted.size - 4, platform::kInvalidFile))
      return SLERR_FILE_ERROR;
    *base = MifBaseName(scratch->path().c_str());
    *shownName = scratch->path();
    return 0;
  }
  std::string name = textOf(counted);
  platform::UniqueFile in(platform::OpenFileForUser(name, uid));
  if (!in.valid()) {
    return platform::LastError() == platform::kErrorAccessDenied ? SLERR_ILL_FORMED_COMMAND
                                                                : SLERR_FILE_ERROR;
  }
  if (!scratch->Fill(kSlScratchMifCopy, nullptr, 0, in.get())) return SLERR_FILE_ERROR;
  *base = MifBaseName(name.c_str());
  *shownName = name;
  return 0;
}

// The base name of the report of an install from MIF text.
constexpr char kTextReportBase[] = "miftext";

// "mifdb/<base>.err", or "" when longer than a path may be.
std::string errorPath(const std::string& base) {
  std::string p = std::string(SlDbMifdbDir()) + "/" + base + kSlDbErrorFileExtension;
  return p.size() > kErrorPathMax ? std::string() : p;
}

// Appends the messages of one file's compilation ({count, counted
// strings} in `buffer`) to `out`.
void collectMessages(const std::vector<uint8_t>& buffer, std::vector<std::vector<uint8_t>>* out) {
  if (buffer.size() < 4) return;
  uint32_t count = bytes::Get32(buffer.data());
  size_t pos = 4;
  for (uint32_t i = 0; i < count && pos + 4 <= buffer.size(); ++i) {
    uint32_t n = bytes::Get32(buffer.data() + pos);
    if (n > buffer.size() - pos - 4) break;
    out->emplace_back(buffer.begin() + pos, buffer.begin() + pos + 4 + n);
    pos += 4 + n;
  }
}

// Lays the messages into the confirm at `at` as {count, count offsets
// from the confirm start, the counted strings}; what does not fit is left
// out. The number placed.
uint32_t placeMessages(BlockView& block, uint32_t at, const std::vector<std::vector<uint8_t>>& messages) {
  if (!block.hasConfirm() || !block.ConfirmInside(at, 4)) return 0;
  uint32_t placed = 0;
  uint64_t need = 4;
  while (placed < messages.size()) {
    uint64_t more = need + 4 + messages[placed].size();
    if (!block.ConfirmInside(at, more)) break;
    need = more;
    ++placed;
  }
  uint8_t* c = block.confirm();
  bytes::Put32(c + at, placed);
  uint32_t strings = at + 4 + 4 * placed;
  for (uint32_t i = 0; i < placed; ++i) {
    bytes::Put32(c + at + 4 + 4 * i, strings);
    std::memcpy(c + strings, messages[i].data(), messages[i].size());
    strings += static_cast<uint32_t>(messages[i].size());
  }
  return placed;
}

// The language of a variant record as a counted string copy.
std::vector<uint8_t> variantLanguage(DbRef variant) {
  DbRef ref;
  const uint8_t* s = DbGetFieldRef(variant, kDbCompLanguage, &ref) ? DbGetString(ref) : nullptr;
  if (s == nullptr) return {};
  return std::vector<uint8_t>(s, s + 4 + bytes::Get32(s));
}

std::vector<DbRef> variantsOf(uint32_t component) {
  std::vector<DbRef> out;
  DbWalkChain(DbGetComponentRef(component), kDbCompSize, kDbCompNextVariant, [&](DbRef v) {
    out.push_back(v);
    return true;
  });
  return out;
}

bool sameTextNoCase(const uint8_t* counted, const std::string& text) {
  std::string a(reinterpret_cast<const char*>(counted) + 4, bytes::Get32(counted));
  while (!a.empty() && a.back() == '\0') a.pop_back();
  if (a.size() != text.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = text[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The list answer for an indication; empty when there is none.
std::vector<uint8_t> listAnswer(uint32_t code, uint32_t component, uint32_t group,
                                uint32_t* count) {
  std::vector<uint8_t> confirm;
  *count = 0;
  if (hooks().listAnswer == nullptr || !hooks().listAnswer(code, component, group, &confirm, count))
    confirm.clear();
  return confirm;
}

// Copies of a text field for the indication (empty when none).
std::vector<uint8_t> copyCounted(const uint8_t* counted) {
  if (counted == nullptr) return {};
  return std::vector<uint8_t>(counted, counted + 4 + bytes::Get32(counted));
}
const uint8_t* orNull(const std::vector<uint8_t>& v) { return v.empty() ? nullptr : v.data(); }

// Commit of a change begun with SlDbSnapshot; on failure the snapshot is
// put back. 0 or 525.
uint32_t finishChange(uint32_t rc) {
  if (PfIoErrorPending()) rc = SLERR_FILE_ERROR;
  if (rc == 0 && DbHdrBumpUpdateCount(DbHandle()) != kPfOk) rc = SLERR_FILE_ERROR;
  if (rc == 0 && DbCommit(DbHandle()) != kPfOk) rc = SLERR_FILE_ERROR;
  if (rc == 0 && !SlDbEndChange()) rc = SLERR_FILE_ERROR;
  if (rc != 0) (void)SlDbRestore(kSlDbFromSnapshot);
  return rc;
}

}  // namespace

void InstSetHooks(const InstHooks* h) { hooks() = h != nullptr ? *h : InstHooks{}; }
InstHooks InstGetHooks() { return hooks(); }

uint32_t InstInstall(BlockView& block, uint32_t callerUid) {
  OsAssertGlobalLockHeld();
  const uint32_t code = block.code();
  const bool component = isInstallFamily(code);
  if (block.mgmtHandle() != 0) return SLERR_ILLEGAL_HANDLE;
  const uint32_t nFiles = block.Get32(cmd::kOffFileCount);
  if (nFiles == 0) return SLERR_ILL_FORMED_COMMAND;
  BlockBytes lang;
  if (block.Language(&lang)) {
    std::string text = textOf(lang);
    if (std::count(text.begin(), text.end(), '|') < 2) return SLERR_ILL_FORMED_COMMAND;
  }
  const uint32_t target = block.component();
  if (!component) {
    if (target == kOwnComponent) return SLERR_ILL_FORMED_COMMAND;
    if (DbFindComponent(target) == nullptr) return DBERR_COMPONENT_NOT_FOUND;
    if (code == cmd::kAddGroup && static_cast<int32_t>(nFiles) != DbCountLanguages(target))
      return SLERR_ILL_FORMED_COMMAND;
  } else if (target != 0) {
    return SLERR_ILL_FORMED_COMMAND;
  }
  // Every file entry is checked before anything is changed.
  std::vector<std::pair<uint32_t, BlockBytes>> files;
  for (uint32_t i = 0; i < nFiles; ++i) {
    uint64_t at = 0;
    if (!block.Element(cmd::kOffFiles, cmd::kFileEntrySize, i, &at)) return SLERR_ILL_FORMED_COMMAND;
    uint32_t type = block.Get32(at);
    BlockBytes text;
    if (type != kFileName && type != kFileText && type != kGroupFileName && type != kGroupFileText)
      return SLERR_INVALID_FILE_TYPE;
    if (!block.CountedString(block.Get32(at + 4), &text)) return SLERR_ILL_FORMED_COMMAND;
    files.emplace_back(type, text);
  }

  if (!SlDbSnapshot()) return SLERR_FILE_ERROR;
  OsFile writer = kOsInvalidFile;
  if (PfOpenWriter(&writer) != kPfOk) return finishChange(SLERR_FILE_ERROR);
  PfClearIoError();
  const bool wantMessages = code != cmd::kCiInstall && block.hasConfirm();
  std::vector<std::vector<uint8_t>> messages;
  uint32_t rc = 0;
  uint32_t newComponent = 0;
  uint32_t newGroup = 0;
  std::vector<std::vector<uint8_t>> addedLanguages;
  for (size_t i = 0; i < files.size() && rc == 0; ++i) {
    Scratch scratch;
    std::string base, shown;
    rc = prepareSource(files[i].first, files[i].second, callerUid, &scratch, &base, &shown);
    const bool text = files[i].first == kFileText || files[i].first == kGroupFileText;
    // A text's scratch name is new each time: its report goes to one
    // "miftext.err", the last text's, so reports do not pile up.
    std::string err = rc == 0 ? errorPath(text ? kTextReportBase : base) : std::string();
    if (rc == 0 && (err.empty() || MifErrFileOpen(err.c_str()) != 0)) rc = SLERR_FILE_ERROR;
    if (rc != 0) break;
    if (component && i == 0) InstSetCurrentName(shown.c_str());
    // The compiler's reset drops the buffer: one per file, collected after.
    std::vector<uint8_t> buffer;
    if (wantMessages) {
      buffer.assign(block.confirmLength(), 0);
      MifErrBufferSet(buffer.data(), static_cast<uint32_t>(buffer.size()));
    }
    rc = MifInstallFile(scratch.path().c_str(), base.c_str());
    if (wantMessages) {
      MifErrBufferClear();
      collectMessages(buffer, &messages);
    }
    uint32_t loaded = rc == 0 ? DbGetHighestComponentId() : 0;
    if (rc == 0 && component && i == 0) {
      newComponent = loaded;
    } else if (rc == 0 && code == cmd::kAddGroup) {
      newGroup = 0;
      rc = DbAddGroupToComponent(loaded, target, &newGroup);
      // A group a policy condition reads is installed by the privileged
      // only; the change is undone with the rest.
      if (rc == 0) rc = SlCheckConditionGroupChange(TmGetCallerInfo(), target, newGroup);
    } else if (rc == 0) {
      uint8_t language[kDbLanguageBufferSize] = {};
      rc = DbAddLanguageVariant(loaded, component ? newComponent : target, language);
      uint32_t n = std::min(bytes::Get32(language), kDbLanguageBufferText);
      addedLanguages.emplace_back(language, language + 4 + n);
    }
    MifErrFileClose();
    if (text) {
      // Work files named after a scratch copy could never be reused.
      MifRemoveKeptFiles(base);
    }
  }
  PfCloseWriter();
  rc = finishChange(rc);
  if (component) InstClearCurrentName();

  uint32_t at = code == cmd::kAddLanguage ? 0 : 4;
  uint32_t placed = wantMessages ? placeMessages(block, at, messages) : 0;
  if (rc == 0 && (code == cmd::kAddComponent || code == cmd::kAddGroup))
    block.ConfirmPut32(0, code == cmd::kAddGroup ? newGroup : newComponent);
  if (code != cmd::kCiInstall) {
    bool idThere = rc == 0 && code != cmd::kAddLanguage;
    block.setConfirmCount(placed != 0 || idThere ? std::max<uint32_t>(placed, 1) : 0);
  }
  if (rc != 0) return rc;

  // Committed: now the others may know.
  if (!DbInstallMode()) (void)SlDbRefreshBackup();
  uint32_t changed = component ? newComponent : target;
  if (component) {
    block.Put32(cmd::kOffComponent, newComponent);
    NameCacheAddComponentTree(newComponent);
    if (hooks().countComponents != nullptr) hooks().countComponents(1);
  } else if (code == cmd::kAddLanguage) {
    NameCacheRemoveComponent(target, true);
  } else {
    NameCacheInsertGroup(target, newGroup);
  }
  if (hooks().updateClassTable != nullptr) {
    // A language adds no component: the provider only forgets what it
    // knew of the component's groups, as after a group change.
    hooks().updateClassTable(changed, component ? kClassTableComponentAdded
                                                : kClassTableGroupChanged);
  }
  uint32_t count = 0;
  if (component) {
    std::vector<uint8_t> list = listAnswer(cmd::kListComponent, newComponent, 0, &count);
    std::vector<uint8_t> description = copyCounted(DbGetComponentDescription(newComponent));
    std::vector<uint8_t> pragma = copyCounted(DbGetComponentPragma(newComponent));
    deliver(InstComponentAddedBlock({list.data(), static_cast<uint32_t>(list.size()), count},
                                    orNull(description), orNull(pragma)));
  } else if (code == cmd::kAddLanguage) {
    for (const std::vector<uint8_t>& l : addedLanguages)
      deliver(InstLanguageBlock(kIndLanguageAdded, target, l.data()));
  } else {
    std::vector<uint8_t> list = listAnswer(cmd::kListGroup, target, newGroup, &count);
    std::vector<uint8_t> description = copyCounted(DbGetGroupDescription(target, newGroup));
    std::vector<uint8_t> pragma = copyCounted(DbGetGroupPragma(target, newGroup));
    deliver(InstGroupAddedBlock(target, {list.data(), static_cast<uint32_t>(list.size()), count},
                                orNull(description), orNull(pragma)));
  }
  return 0;
}

uint32_t InstUninstall(BlockView& block) {
  OsAssertGlobalLockHeld();
  const uint32_t code = block.code();
  const uint32_t target = block.component();
  if (code == cmd::kCiUninstall && block.mgmtHandle() != 0) return SLERR_ILLEGAL_HANDLE;
  if (target == kOwnComponent) {
    return code == cmd::kDeleteLanguage ? SLERR_CANT_UNINSTALL_COMPONENT_LANGUAGE
           : code == cmd::kDeleteGroup  ? SLERR_CANT_UNINSTALL_GROUP
                                        : SLERR_CANT_UNINSTALL_SL_COMPONENT;
  }
  if (DbFindComponent(target) == nullptr) return DBERR_COMPONENT_NOT_FOUND;
  std::string language;
  uint32_t group = 0;
  if (code == cmd::kDeleteLanguage) {
    BlockBytes l;
    uint32_t off = block.Get32(kOffDeletedLanguage);
    if (off == 0 || !block.CountedString(off, &l)) return SLERR_ILL_FORMED_COMMAND;
    language = textOf(l);
  } else if (code == cmd::kDeleteGroup) {
    group = block.Get32(kOffDeletedGroup);
    if (group == kIdentityGroup) return SLERR_CANT_UNINSTALL_GROUP;
  }
  uint32_t count = 0;
  std::vector<uint8_t> list;
  std::vector<uint8_t> deletedLanguage;
  if (code == cmd::kCiUninstall || code == cmd::kDeleteComponent)
    list = listAnswer(cmd::kListComponent, target, 0, &count);

  if (!SlDbSnapshot()) return SLERR_FILE_ERROR;
  PfClearIoError();
  uint32_t rc = 0;
  if (code == cmd::kCiUninstall || code == cmd::kDeleteComponent) {
    rc = DbDropComponent(target) == kDbOk ? 0 : SLERR_FILE_ERROR;
  } else if (code == cmd::kDeleteLanguage) {
    DbRef found;
    for (DbRef v : variantsOf(target)) {
      std::vector<uint8_t> l = variantLanguage(v);
      if (!l.empty() && sameTextNoCase(l.data(), language)) {
        found = v;
        deletedLanguage = l;
        break;
      }
    }
    rc = !DbRefIsSet(found) ? SLERR_CANT_UNINSTALL_COMPONENT_LANGUAGE : DbUnlinkComponent(found);
    if (rc != 0 && rc != SLERR_CANT_UNINSTALL_COMPONENT_LANGUAGE) rc = SLERR_FILE_ERROR;
    DbResetCaches();
  } else {
    // The group goes from every language variant, each made current in turn.
    DbLanguageScope scope;
    scope.SetMatchMode(1);
    for (DbRef v : variantsOf(target)) {
      std::vector<uint8_t> l = variantLanguage(v);
      if (l.empty()) {
        rc = SLERR_FILE_ERROR;
        break;
      }
      scope.SetCurrentCounted(l.data());
      DbRef g = DbFindGroupRef(target, group);
      if (!DbRefIsSet(g)) {
        rc = DBERR_GROUP_NOT_FOUND;
        break;
      }
      if (DbUnlinkGroup(target, g) != kDbOk) {
        rc = SLERR_FILE_ERROR;
        break;
      }
    }
    DbResetCaches();
  }
  rc = finishChange(rc);
  if (rc != 0) return rc;

  if (!DbInstallMode()) (void)SlDbRefreshBackup();
  if (code == cmd::kCiUninstall || code == cmd::kDeleteComponent) {
    NameCacheRemoveComponent(target, false);
    if (hooks().countComponents != nullptr) hooks().countComponents(-1);
    if (hooks().updateClassTable != nullptr)
      hooks().updateClassTable(target, kClassTableComponentRemoved);
    if (!list.empty())
      deliver(InstComponentDeletedBlock({list.data(), static_cast<uint32_t>(list.size()), count}));
  } else if (code == cmd::kDeleteLanguage) {
    NameCacheRemoveComponent(target, true);
    deliver(InstLanguageBlock(kIndLanguageDeleted, target, deletedLanguage.data()));
  } else {
    NameCacheRemoveGroup(target, group, false);
    if (hooks().updateClassTable != nullptr) hooks().updateClassTable(target, kClassTableGroupChanged);
    deliver(InstGroupDeletedBlock(target, group));
  }
  return 0;
}

uint32_t CmdInstallHandler(BlockView& block, TmData&) {
  // A command with no verified sender reads named files as nobody, never
  // with the service's own rights.
  CallerInfo* caller = TmGetCallerInfo();
  uint32_t rc = SlCheckComponentChange(caller, block.component());
  if (rc == 0) rc = InstInstall(block, caller != nullptr ? caller->uid : kInstUnknownCallerUid);
  block.setStatus(rc);
  (void)OsConfirmCommandToClient(block);
  return kTmFinished;
}

uint32_t CmdUninstallHandler(BlockView& block, TmData&) {
  // Audited once the outcome is final (an uninstall with the names read
  // before it), then confirmed.
  CallerInfo* caller = TmGetCallerInfo();
  if (const uint32_t refused = SlCheckComponentChange(caller, block.component()); refused != 0) {
    block.setStatus(refused);
    if (caller != nullptr && SlRuntime().pfnAuditCommand != nullptr)
      SlRuntime().pfnAuditCommand(block, caller);
  } else if (caller != nullptr && SlRuntime().pfnAuditUninstall != nullptr) {
    SlRuntime().pfnAuditUninstall(block, caller, InstUninstall);
  } else {
    block.setStatus(InstUninstall(block));
  }
  (void)OsConfirmCommandToClient(block);
  return kTmFinished;
}

void InstInstallHandlers() {
  (void)TmSetHandler(kTmHandlerInstall, CmdInstallHandler);
  (void)TmSetHandler(kTmHandlerUninstall, CmdUninstallHandler);
}

/*
 * Writes and reads a service's status file, whose fixed-size layout is given in service_status.h.
 * The writer builds the whole image in memory, checksum included, writes it to a temporary file in
 * the private runtime folder and renames it over the path, so a reader sees either the old image
 * or the new one. The reader accepts the file only when its size, magic, version and checksum all
 * match.
 */
#include "platform/service/service_status_file.h"

#include "platform/os/file.h"
#include "platform/os/win32_error.h"
#include "platform/os/local_endpoint.h"

namespace platform {

namespace {

// The file name goes through EndpointPath, so it sits beside the service's endpoint; for service
// "spool" the name handed over is "svc.spool.status".
uint32_t statusPath(std::string_view service, std::string* path) {
  return EndpointPath(std::string(kServiceEndpointPrefix) + std::string(service) +
                          kStatusFileSuffix,
                      path);
}

}  // namespace

uint32_t WriteServiceStatusFile(std::string_view service, const ServiceStatus& status) {
  std::string path;
  if (uint32_t rc = statusPath(service, &path); rc != kErrorSuccess) return rc;
  uint8_t image[kStatusFileSize];
  bytes::Put32(image, kStatusFileMagic);
  bytes::Put32(image + 4, kStatusFileVersion);
  PutStatusRecord(image + 8, status);
  // The checksum covers the magic, version and record (bytes 0..39) and is stored after them at
  // byte 40.
  bytes::Put32(image + 8 + kStatusRecordSize,
               StatusFileChecksum(image, 8 + kStatusRecordSize));

  std::string dir;
  if (uint32_t rc = PrivateRuntimeDirectory(&dir); rc != kErrorSuccess) return rc;
  std::string temp;
  UniqueFile file(CreateTempFile(dir, ".svcstatus.", &temp));
  if (!file.valid()) return LastError();
  // The status describes a running process; after a power cut there is none,
  // so the file is not synced.
  bool ok = FileWrite(file.get(), image, sizeof(image)) == static_cast<int64_t>(sizeof(image));
  file.reset();
  // ReplaceFile renames the temporary file over the status path; if writing or renaming fails, the
  // temporary file is deleted so no stray copy stays behind.
  if (!ok || !ReplaceFile(temp, path)) {
    uint32_t rc = LastError();
    DeleteFile(temp);
    // A failed step that left no error number still reports failure, as kErrorInvalidFunction,
    // never success.
    return rc == kErrorSuccess ? kErrorInvalidFunction : rc;
  }
  return kErrorSuccess;
}

uint32_t ReadServiceStatusFile(std::string_view service, ServiceStatus* status) {
  std::string path;
  if (uint32_t rc = statusPath(service, &path); rc != kErrorSuccess) return rc;
  std::string text;
  if (!ReadWholeFile(path, &text)) return LastError();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // A short, long, foreign or altered file is reported as damaged and *status is not written.
  if (text.size() != kStatusFileSize || bytes::Get32(p) != kStatusFileMagic ||
      bytes::Get32(p + 4) != kStatusFileVersion ||
      bytes::Get32(p + 8 + kStatusRecordSize) != StatusFileChecksum(p, 8 + kStatusRecordSize)) {
    SetLastError(kErrorInvalidData);
    return kErrorInvalidData;
  }
  *status = GetStatusRecord(p + 8);
  return kErrorSuccess;
}

}  // namespace platform

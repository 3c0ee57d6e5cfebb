// Task files: inline files with their bytes in the blob directory, and
// direct files that only have a record here.

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "store/blobs.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

constexpr char kFileColumns[] =
    "id, task_id, name, sha256, size, mode, src, kind, created";

record::File ScanFile(const sqlite::Row& r) {
  return {r[0].AsText(), r[1].AsText(), r[2].AsText(),
          r[3].AsText(), r[4].AsInt(),  r[5].AsText(),
          r[6].AsText(), r[7].AsText(), r[8].AsInt()};
}

}  // namespace

base::Status Store::insertFile(const base::Context& ctx,
                               const record::File& f) {
  auto r = Exec(
      ctx,
      "INSERT INTO files (id, task_id, name, sha256, size, mode, src, kind, "
      "created) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      f.id, f.task_id, f.name, f.sha256, f.size, f.mode, f.src,
      f.kind.empty() ? std::string_view("input") : std::string_view(f.kind),
      unixNow());
  if (!r) return base::Fail("insert file: %w", r.error());
  return base::Ok();
}

base::Result<record::File> Store::PutInlineFile(const base::Context& ctx,
                                                const record::File& file,
                                                const ContentReader& content) {
  if (blob_dir_.empty()) return base::Fail("blob dir not configured");
  // File I/O only: the connection stays free while the content streams.
  auto staged = StageBlob(blob_dir_, content);
  if (!staged) return base::Unexpected(staged.error());

  record::File out = file;
  out.id = genID();
  out.sha256 = staged->blob().sha256;
  out.size = staged->blob().size;
  out.mode = record::kFileModeInline;
  // The blob gets its name and its record under the shared lock, so a
  // removal of unnamed blobs sees either neither or the record.
  std::shared_lock lock(blob_mu_);
  if (auto st = staged->Commit(); !st) return base::Unexpected(st.error());
  if (auto st = insertFile(ctx, out); !st) return base::Unexpected(st.error());
  return out;
}

void Store::removeUnnamedBlobs(const std::vector<std::string>& digests) {
  std::string list;
  for (const std::string& d : digests) {
    if (!IsBlobName(d)) continue;  // never a path in the blob directory
    list += list.empty() ? "[\"" : ",\"";
    list += d + "\"";
  }
  if (blob_dir_.empty() || list.empty()) return;
  list += "]";

  // The records that named these blobs are gone for good; a caller that
  // went away meanwhile must not leave their bytes behind, so this runs on
  // a context of its own.
  const base::Context ctx;
  std::unique_lock lock(blob_mu_);
  auto rows = Query(ctx,
                    "SELECT DISTINCT sha256 FROM files WHERE mode = 'inline' "
                    "AND sha256 IN (SELECT value FROM json_each(?))",
                    list);
  if (!rows) {
    base::Logf("file store: unnamed blobs left in place: %v", rows.error());
    return;
  }
  std::set<std::string> named;
  for (const sqlite::Row& r : *rows) named.insert(r[0].AsText());
  for (const std::string& d : digests) {
    if (!IsBlobName(d) || named.contains(d)) continue;
    if (auto st = RemoveBlob(blob_dir_, d); !st)
      base::Logf("file store: unnamed blob left in place: %v", st.error());
  }
}

base::Result<record::File> Store::PutDirectFile(const base::Context& ctx,
                                                const record::File& file) {
  if (file.src.empty()) return base::Fail("direct file requires src");
  record::File out = file;
  out.id = genID();
  out.mode = record::kFileModeDirect;
  if (auto st = insertFile(ctx, out); !st) return base::Unexpected(st.error());
  return out;
}

base::Result<record::File> Store::GetFile(const base::Context& ctx,
                                          std::string_view id) {
  auto row = QueryRow(
      ctx, std::string("SELECT ") + kFileColumns + " FROM files WHERE id = ?",
      id);
  if (!row) return base::Unexpected(row.error());
  return ScanFile(*row);
}

base::Result<Store::InlineContent> Store::OpenInlineContent(
    const base::Context& ctx, std::string_view id) {
  auto file = GetFile(ctx, id);
  if (!file) return base::Unexpected(file.error());
  if (file->mode != record::kFileModeInline) {
    return base::Fail("file %s is %s, not inline", file->id, file->mode);
  }
  auto reader = OpenBlob(blob_dir_, file->sha256);
  if (!reader) return base::Fail("open blob: %w", reader.error());
  return InlineContent{std::move(*reader), std::move(*file)};
}

base::Result<std::vector<record::File>> Store::ListTaskFiles(
    const base::Context& ctx, std::string_view task_id, std::string_view kind) {
  std::string sql =
      std::string("SELECT ") + kFileColumns + " FROM files WHERE task_id = ?";
  std::vector<sqlite::Arg> args{sqlite::Arg(task_id)};
  if (!kind.empty()) {
    sql += " AND kind = ?";
    args.emplace_back(kind);
  }
  sql += " ORDER BY created";
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail("list task files: %w", rows.error());
  std::vector<record::File> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(ScanFile(r));
  return out;
}

}  // namespace kelvo::store

// Task files: uploading an inline file into the content-addressed blob
// store, recording a direct file that stays on its host, downloading an
// inline file, a file's record, and a task's files.
//
// Uploads and downloads stream: the content passes once through one
// buffer and is never held whole. Uploads have no size limit, so their
// route lifts the server's body cap. No client value takes part in a path:
// the only path built is the blob directory joined with a stored digest,
// which the store checks to be a digest before opening anything.
#include <array>
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "record/file.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

constexpr size_t kCopyBuffer = 256 << 10;

// The reply to a put is the stored row, so that it equals what the record
// route answers later (the stored kind and time of storing). Should the
// read-back fail the file is stored all the same, and the put's own record
// stands with the kind the row holds.
base::OrderedJson StoredRecord(store::Store& st, const net::ServerRequest& r,
                               record::File put) {
  auto stored = st.GetFile(r.context(), put.id);
  if (stored) return record::ToJson(*stored);
  if (put.kind.empty()) put.kind = "input";
  return record::ToJson(put);
}

void UploadFile(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  record::File file;
  file.name = std::string(r.QueryValue("name"));
  if (file.name.empty()) {
    net::WriteError(w, 400, "name is required");
    return;
  }
  file.task_id = std::string(r.QueryValue("task"));
  file.kind = std::string(r.QueryValue("kind"));
  file.src = std::string(r.QueryValue("src"));
  net::Body& body = r.body();
  // The connection hands over what each read of the socket brought, often
  // far less than asked; filling the store's buffer keeps its writes and
  // digest updates whole.
  const store::ContentReader content =
      [&body](char* buf, size_t n) -> base::Result<size_t> {
    size_t got = 0;
    while (got < n) {
      auto r = body.Read(buf + got, n - got);
      if (!r) return r;
      if (*r == 0) break;
      got += *r;
    }
    return got;
  };
  store::Store& st = s.Store(r);
  auto put = st.PutInlineFile(r.context(), file, content);
  if (!put) {
    // When the client has gone this reply reaches nobody; nothing is kept.
    net::WriteError(w, 500, put.error().text());
    return;
  }
  WriteJSON(w, 200, StoredRecord(st, r, *put));
}

// Records where a direct file lives; nothing is fetched or verified.
void RefFile(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::File file;
  if (!ReadJSON(w, r, &file)) return;
  store::Store& st = s.Store(r);
  auto put = st.PutDirectFile(r.context(), file);
  if (!put) {
    net::WriteError(w, 400, put.error().text());
    return;
  }
  WriteJSON(w, 200, StoredRecord(st, r, *put));
}

// The whole content: no ranges, conditionals or compression. The reply
// declares the recorded size; should the blob on disk hold another number
// of bytes, the writer refuses the excess or the connection closes short,
// so the client never takes other bytes for a whole file.
void DownloadFile(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  auto content = s.Store(r).OpenInlineContent(r.context(), r.PathValue("id"));
  if (!content) {
    if (store::IsNotFound(content.error())) {
      net::WriteError(w, 404, "no such file");
      return;
    }
    net::WriteError(w, 409, content.error().text());
    return;
  }
  const record::File& file = content->file;
  net::HeaderMap& h = w.header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Length", std::to_string(file.size));
  h.Set("X-File-Name", file.name);
  h.Set("X-File-Sha256", file.sha256);
  w.WriteHeader(200);
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    auto n = content->reader.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  content->reader.Close();
  // A short copy: send what there is now, so the end of the reply closes
  // the connection instead of passing for a complete body.
  if (w.bytes_written() != file.size) (void)w.Flush();
}

// Only a missing record is "no such file"; a failing database is not
// reported as a file that is gone.
void FileMeta(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto file = s.Store(r).GetFile(r.context(), r.PathValue("id"));
  if (!file) {
    if (store::IsNotFound(file.error())) {
      net::WriteError(w, 404, "no such file");
      return;
    }
    net::WriteError(w, 500, file.error().text());
    return;
  }
  WriteJSON(w, 200, record::ToJson(*file));
}

void ListTaskFiles(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  const std::string kind(r.QueryValue("kind"));
  auto files = s.Store(r).ListTaskFiles(r.context(), r.PathValue("id"), kind);
  if (!files) {
    net::WriteError(w, 500, files.error().text());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::File& f : *files) list.push_back(record::ToJson(f));
  WriteJSON(w, 200, list);
}

}  // namespace

void RegisterFileRoutes(RouteTable& t) {
  t.Handle("POST /files", UploadFile,
           net::RouteOptions{.max_body_bytes = net::Body::kUnlimited});
  t.Handle("POST /files/ref", RefFile);
  t.Handle("GET /files/{id}", DownloadFile);
  t.Handle("GET /files/{id}/meta", FileMeta);
  t.Handle("GET /tasks/{id}/files", ListTaskFiles);
}

}  // namespace kelvo::api

// The raw transfers: file upload and the two downloads.
#include "apiclient/client.h"
#include "apiclient/wire.h"
#include "httperr/detail.h"
#include "net/client.h"
#include "net/urlencoded.h"
#include "record/file.h"

namespace kelvo::apiclient {

using base::Fail;

base::Result<record::File> Client::UploadInlineFile(
    const base::Context& ctx, std::string_view task_id, std::string_view name,
    std::string_view kind, const std::string& local_path,
    std::string_view source) const {
  // Opened first: a missing file never makes a request.
  auto reader = net::FileBody(local_path);
  if (!reader) return base::Unexpected(reader.error());

  std::string query = QueryBuilder()
                          .Always("name", name)
                          .Always("task", task_id)
                          .Always("kind", kind)
                          .Optional("src", source)
                          .Encode();
  net::Request req;
  if (auto ok = NewRequest("POST", "/files" + query, &req); !ok) {
    return base::Unexpected(ok.error());
  }
  req.headers.insert(req.headers.begin(),
                     {"Content-Type", "application/octet-stream"});
  req.body_reader = std::move(*reader);
  req.body_length = -1;  // streamed chunked, never held in memory

  // An upload may take as long as it needs; only the context and a bounded
  // connect stop it. The refusal's body is not read.
  net::Options opts;
  opts.timeout = base::Duration::zero();
  opts.redirects = net::Redirects::kSameOrigin;
  opts.max_body_bytes = 0;
  opts.truncate_body = true;
  std::string got;
  auto resp =
      hc_->Stream(ctx, req, opts, [&](std::string_view chunk) -> base::Status {
        got.append(chunk);
        return base::Ok();
      });
  if (!resp) return Fail("upload file: %w", resp.error());
  if (resp->status != 200) return Fail("upload file: status %d", resp->status);

  record::File file;
  auto value = base::ParseJson(got);
  if (!value) return base::Unexpected(value.error());
  if (auto ok = record::FromJson(*value, &file); !ok)
    return base::Unexpected(ok.error());
  return file;
}

base::Result<std::string> Client::DownloadFile(const base::Context& ctx,
                                               std::string_view file_id,
                                               const Writer& out) const {
  net::Request req;
  if (auto ok = NewRequest("GET", "/files/" + Seg(file_id), &req); !ok) {
    return base::Unexpected(ok.error());
  }
  net::Options opts = BoundedOptions();
  opts.max_body_bytes = 0;  // no detail: the status alone is reported
  bool copying = false;
  auto resp = hc_->Stream(ctx, req, opts, [&](std::string_view chunk) {
    copying = true;
    return out(chunk);
  });
  if (!resp) {
    // Once the body flows, the failure is the copy's own, unwrapped, so a
    // transfer cut off by the time-out reads as the transport reports it.
    if (copying) return base::Unexpected(resp.error());
    return Fail("download file: %w", resp.error());
  }
  if (resp->status != 200)
    return Fail("download file: status %d", resp->status);
  return std::string(resp->Header("X-File-Name"));
}

base::Result<std::string> Client::DownloadRunnerBinary(
    const base::Context& ctx, const Writer& out) const {
  net::Request req;
  if (auto ok = NewRequest("GET", "/runner/binary", &req); !ok) {
    return base::Unexpected(ok.error());
  }
  bool copying = false;
  auto resp =
      hc_->Stream(ctx, req, BoundedOptions(), [&](std::string_view chunk) {
        copying = true;
        return out(chunk);
      });
  if (!resp) {
    if (copying) return Fail("stream runner binary: %w", resp.error());
    return Fail("download runner binary: %w", resp.error());
  }
  if (resp->status != 200) {
    std::string detail = httperr::Detail(&*resp);
    if (detail.empty())
      return Fail("download runner binary: unexpected status %d", resp->status);
    return Fail("download runner binary: %d: %s", resp->status, detail);
  }
  return std::string(resp->Header("X-Runner-Sha256"));
}

}  // namespace kelvo::apiclient

// The runner binary routes of the coordinator client.
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "httperr/detail.h"
#include "net/client.h"
#include "runner/client.h"

namespace kelvo::runner {

// Fetches the version and sha256 of the runner binary. A transport failure is wrapped as "do
// runner version". A non-200 reply gives its body detail when there is one, else the bare status.
// A non-object body or a failed field read is reported as a decode error.
base::Result<RunnerBinaryInfo> Client::RunnerVersion(
    const base::Context& ctx) const {
  net::Request req("GET", base_ + "/runner/version");
  auth(&req);
  auto resp = Send(ctx, req, /*want_body=*/true);
  if (!resp) return base::Fail("do runner version: %w", resp.error());
  if (resp->status != 200) {
    std::string detail = httperr::Detail(&*resp);
    if (!detail.empty()) {
      return base::Fail("runner version: %d: %s", resp->status, detail);
    }
    return base::Fail("runner version: unexpected status %d", resp->status);
  }
  auto json = base::ParseJson(resp->body);
  if (!json) {
    return base::Fail("decode runner version response: %w", json.error());
  }
  // A JSON array or scalar gets the same error prefix as a parse failure, before any field is
  // read.
  if (!json->is_object()) {
    return base::Fail("decode runner version response: %w",
                      base::Error("json: cannot unmarshal non-object"));
  }
  RunnerBinaryInfo info;
  if (auto st = base::GetString(*json, "version", &info.version); !st) {
    return base::Fail("decode runner version response: %w", st.error());
  }
  if (auto st = base::GetString(*json, "sha256", &info.sha256); !st) {
    return base::Fail("decode runner version response: %w", st.error());
  }
  return info;
}

// Streams the binary straight to path and passes the status of any reply that arrived to
// noteAnswer. Only on 200 does it mark the file executable with mode 0755.
base::Status Client::DownloadRunnerBinary(const base::Context& ctx,
                                          const std::string& path) const {
  net::Request req("GET", base_ + "/runner/binary");
  auth(&req);
  auto dl = hc_->DownloadToFile(ctx, req, CallOptions(), path);
  if (!dl) return base::Fail("do runner binary: %w", dl.error());
  noteAnswer(dl->response.status);
  if (dl->response.status != 200) {
    std::string detail = httperr::Detail(&dl->response);
    if (!detail.empty()) {
      return base::Fail("download runner binary: %d: %s", dl->response.status,
                        detail);
    }
    return base::Fail("download runner binary: unexpected status %d",
                      dl->response.status);
  }
  // A chmod failure is reported as a path error carrying errno.
  if (::chmod(path.c_str(), 0755) != 0) {
    return base::Fail("create runner binary file: %w",
                      base::PathError("chmod", path, errno));
  }
  return base::Ok();
}

}  // namespace kelvo::runner

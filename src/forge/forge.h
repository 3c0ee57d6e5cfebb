// The forge connector interface: how the coordinator reaches a project's
// source forge (opening issues, moving their state, merging an approved
// branch, and for some forges listing and un-labelling issues).
//
// One stateless connector per forge family implements Provider; a caller
// finds out whether it also offers IssueLister or LabelRemover with a
// dynamic_cast on the connector it got from the registry (registry.h).
// Every operation binds its requests to the caller's Context and returns
// errors as values; connectors are re-entrant and may be called from any
// thread at the same time.
#ifndef KELVO_FORGE_FORGE_H_
#define KELVO_FORGE_FORGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::forge {

// The forge settings of one project, passed by value. As JSON (see
// forge_json.h): "project", "provider", "serverUrl", "repo", "token";
// `derived` is never serialised and cannot be set through JSON.
struct Config {
  std::string project;
  // As stored ("forgejo", "gitea", "github", "gitlab" in any case, maybe
  // with blanks around it); folded only when looked up.
  std::string provider;
  // Scheme, host and optional path prefix; trailing '/' are ignored.
  std::string server_url;
  std::string repo;  // "owner/name"; the project path on GitLab
  std::string
      token;  // plain text: the store decrypts before a connector sees it
  // True when the store built these settings from the fleet's default forge
  // rather than from the project's own.
  bool derived = false;

  bool operator==(const Config&) const = default;
};

// An open issue as ListIssuesByLabel returns it.
struct Issue {
  int64_t number = 0;
  std::string title;
  std::string body;
  std::string url;      // the issue's web page
  std::string updated;  // the forge's last-update time, as it sent it

  bool operator==(const Issue&) const = default;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Opens an issue; gives its web URL.
  virtual base::Result<std::string> CreateIssue(
      const base::Context& ctx, const Config& cfg, std::string_view title,
      std::string_view body, const std::vector<std::string>& labels) const = 0;

  // Merges head_branch into base_branch through a pull (merge) request; gives
  // the request's web URL, or "already merged into <base>; nothing to do".
  virtual base::Result<std::string> MergeBranch(const base::Context& ctx,
                                                const Config& cfg,
                                                std::string_view base_branch,
                                                std::string_view head_branch,
                                                std::string_view title,
                                                bool squash) const = 0;

  // Moves the issue at `issue_url` to `state` ("open" or "closed") with an
  // optional reason.
  virtual base::Status SetIssueState(const base::Context& ctx,
                                     const Config& cfg,
                                     std::string_view issue_url,
                                     std::string_view state,
                                     std::string_view reason) const = 0;
};

// Optional: the open issues carrying a label (pull requests excluded).
class IssueLister {
 public:
  virtual ~IssueLister() = default;
  virtual base::Result<std::vector<Issue>> ListIssuesByLabel(
      const base::Context& ctx, const Config& cfg,
      std::string_view label) const = 0;
};

// Optional: removes a label from an issue; success means the label is gone.
class LabelRemover {
 public:
  virtual ~LabelRemover() = default;
  virtual base::Status RemoveIssueLabel(const base::Context& ctx,
                                        const Config& cfg, int64_t issue_number,
                                        std::string_view label) const = 0;
};

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_FORGE_H_

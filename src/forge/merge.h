// The merge protocol every forge connector's MergeBranch follows, as one
// engine over the few things that differ per forge family.
//
// RunMerge runs, in order:
//  1. pre-check: compare base with head; a 200 answer that decodes and
//     counts zero commits of head missing from base ends the call with
//     "already merged into <base>; nothing to do". Any failure of the
//     check is ignored;
//  2. open a request from head into base. 201: its number and URL. The
//     family's conflict status: the open requests are searched
//     (FindOpenRequest) for one of the same pair; a match is used, a
//     failed search fails with "<family> <create words>: %w", no match
//     with "<family> <create words>: status %d%s" (conflict status and the
//     excerpt of its answer). Any other status fails the same way with
//     that status; a request that cannot be sent, or a 201 answer that does
//     not decode, fails with "<family> <create words>: %w";
//  3. merge it: a status the family does not accept fails with
//     "<family> merge: status %d%s", a request that cannot be sent with
//     "<family> merge: %w";
//  4. post-check, for a merge commit only: the comparison again; a 200
//     answer counting N > 0 commits fails with "<family> merge: merge
//     reported success but <head> is still N commits ahead of <base>; the
//     merge did not take". Failures of the check are ignored. A squash
//     merge leaves head's own commits outside base, so it is not checked;
//  5. the request's web URL.
// Nothing is retried and nothing is undone: a request opened in step 2
// stays open when a later step fails.
//
// Thread-safe as long as the MergeSteps are; costs at most 2 + 20 + 1 + 1
// requests, each bounded by the steps' own time-out and the context.
#ifndef KELVO_FORGE_MERGE_H_
#define KELVO_FORGE_MERGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "forge/call.h"

namespace kelvo::forge {

// The open search reads pages of this many requests, at most this many
// pages, from page 1.
inline constexpr int kOpenPageSize = 50;
inline constexpr int kOpenMaxPages = 20;

// A pull (merge) request the protocol merges.
struct OpenRequest {
  int64_t number = 0;
  std::string url;  // its web page

  bool operator==(const OpenRequest&) const = default;
};

// One entry of the forge's list of open requests.
struct ListedRequest {
  int64_t number = 0;
  std::string url;
  std::string head;  // source branch
  std::string base;  // target branch
  // Whether the head branch lies in the base's own repository. A fork's
  // request of the same branch names is someone else's code and never
  // matches.
  bool same_repo = false;
};

// What one forge family adds to the protocol: its requests, statuses and
// keys. The steps send their request with Call and give the answer back
// unread; the engine judges statuses and writes every error text.
class MergeSteps {
 public:
  virtual ~MergeSteps() = default;

  // The family's words: "forgejo"; "create pr" or "create mr"; "list open
  // prs" or "list open mrs".
  virtual std::string_view Family() const = 0;
  virtual std::string_view CreateWords() const = 0;
  virtual std::string_view ListWords() const = 0;

  // The status a create answers when the pair may already have an open
  // request (409, 422 on GitHub).
  virtual int ConflictStatus() const = 0;
  // Whether a merge answer's status means success.
  virtual bool MergeAccepted(int status) const = 0;

  // Steps 1 and 4: the comparison of base with head (the same request both
  // times), and the count of head's commits that base lacks in its decoded
  // 200 answer: nullopt when the count is absent, null or of another type
  // (unknown, never 0).
  virtual base::Result<Answer> Compare(const base::Context& ctx,
                                       std::string_view base,
                                       std::string_view head) const = 0;
  virtual std::optional<int64_t> AheadCount(
      const base::Json& comparison) const = 0;

  // Step 2: opens a request, and reads a decoded 201 answer.
  virtual base::Result<Answer> Create(const base::Context& ctx,
                                      std::string_view base,
                                      std::string_view head,
                                      std::string_view title) const = 0;
  virtual base::Result<OpenRequest> ReadCreated(
      const base::Json& created) const = 0;

  // The open search: one page (from 1) of `per_page` open requests, and
  // the entries of a decoded 200 page.
  virtual base::Result<Answer> ListOpen(const base::Context& ctx, int page,
                                        int per_page) const = 0;
  virtual base::Result<std::vector<ListedRequest>> ReadOpen(
      const base::Json& page) const = 0;

  // Step 3: merges request `number`, squashed or with a merge commit.
  virtual base::Result<Answer> Merge(const base::Context& ctx, int64_t number,
                                     bool squash) const = 0;
};

// The first open request, in page order, whose head and base equal `head`
// and `base` byte for byte and whose head is in the base's repository.
// Reads pages of kOpenPageSize from 1, at most kOpenMaxPages, and stops
// after a page of fewer entries. nullopt when none matches. Errors: a
// request that cannot be sent, unchanged; another status than 200,
// "<family> <list words>: status %d%s"; a page that does not decode,
// "<family> <list words>: decode: %w".
base::Result<std::optional<OpenRequest>> FindOpenRequest(
    const base::Context& ctx, const MergeSteps& steps, std::string_view base,
    std::string_view head);

// The protocol above; gives the merged request's web URL or the
// already-merged text.
base::Result<std::string> RunMerge(const base::Context& ctx,
                                   const MergeSteps& steps,
                                   std::string_view base, std::string_view head,
                                   std::string_view title, bool squash);

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_MERGE_H_

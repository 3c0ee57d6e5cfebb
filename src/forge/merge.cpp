/*
 * Runs the merge protocol over a MergeSteps object. RunMerge pre-checks with CheckAhead, gets a
 * request number from OpenOrFind, merges it, and for a merge commit checks again. OpenOrFind falls
 * back on FindOpenRequest when the create answer carries the family's conflict status.
 * FindOpenRequest pages through open requests until it finds a match, reads a short page or
 * reaches the page limit. The steps only send requests and read decoded bodies; statuses are
 * judged and every error text is built here, each prefixed with the family name.
 */
#include "forge/merge.h"

#include "base/format.h"
#include "forge/excerpt.h"

namespace kelvo::forge {
namespace {

// The count of a comparison that answered 200 and decoded; nullopt for
// every failure of the check, which the protocol ignores.
std::optional<int64_t> CheckAhead(const base::Context& ctx,
                                  const MergeSteps& steps,
                                  std::string_view base,
                                  std::string_view head) {
  auto answer = steps.Compare(ctx, base, head);
  // Only a sent request that answers exactly 200 gives a count, so a 404 whose body holds a zero
  // count still yields nullopt.
  if (!answer || answer->status != 200) return std::nullopt;
  auto decoded = base::ParseJson(answer->body);
  if (!decoded) return std::nullopt;
  return steps.AheadCount(*decoded);
}

// Step 2: the request to merge, created or found.
base::Result<OpenRequest> OpenOrFind(const base::Context& ctx,
                                     const MergeSteps& steps,
                                     std::string_view base,
                                     std::string_view head,
                                     std::string_view title) {
  // Wrapping with %w keeps the cause reachable, so a caller can still match it after the family
  // and create words are added.
  auto fail_wrapped = [&](const base::Error& cause) {
    return base::Fail("%s %s: %w", steps.Family(), steps.CreateWords(), cause);
  };
  auto created = steps.Create(ctx, base, head, title);
  if (!created) return fail_wrapped(created.error());
  if (created->status == 201) {
    auto decoded = base::ParseJson(created->body);
    if (!decoded) return fail_wrapped(decoded.error());
    auto request = steps.ReadCreated(*decoded);
    if (!request) return fail_wrapped(request.error());
    return *request;
  }
  // The excerpt is taken from the create answer before any search, so a failed conflict path
  // reports the create status and body, not a list page's.
  std::string excerpt = SlurpBody(*created);
  if (created->status == steps.ConflictStatus()) {
    auto found = FindOpenRequest(ctx, steps, base, head);
    if (!found) return fail_wrapped(found.error());
    // A search that succeeds but finds nothing falls through to the status error below; a pair
    // found only in a fork counts as nothing.
    if (*found) return **found;
  }
  return base::Fail("%s %s: status %d%s", steps.Family(), steps.CreateWords(),
                    created->status, excerpt);
}

}  // namespace

base::Result<std::optional<OpenRequest>> FindOpenRequest(
    const base::Context& ctx, const MergeSteps& steps, std::string_view base,
    std::string_view head) {
  for (int page = 1; page <= kOpenMaxPages; ++page) {
    auto answer = steps.ListOpen(ctx, page, kOpenPageSize);
    if (!answer) return base::Unexpected(answer.error());
    if (answer->status != 200) {
      return base::Fail("%s %s: status %d%s", steps.Family(), steps.ListWords(), answer->status,
                        SlurpBody(*answer));
    }
    auto decoded = base::ParseJson(answer->body);
    if (!decoded) {
      return base::Fail("%s %s: decode: %w", steps.Family(), steps.ListWords(),
                        decoded.error());
    }
    auto entries = steps.ReadOpen(*decoded);
    if (!entries) {
      return base::Fail("%s %s: decode: %w", steps.Family(), steps.ListWords(),
                        entries.error());
    }
    for (const ListedRequest& r : *entries) {
      if (r.same_repo && r.head == head && r.base == base) {
        return std::optional<OpenRequest>(OpenRequest{r.number, r.url});
      }
    }
    // A page shorter than kOpenPageSize is the last one. With exactly 50 entries on every page,
    // the loop reads all 20 pages and returns no match even if page 21 would hold one.
    if (entries->size() < static_cast<size_t>(kOpenPageSize)) break;
  }
  return std::optional<OpenRequest>();
}

base::Result<std::string> RunMerge(const base::Context& ctx,
                                   const MergeSteps& steps,
                                   std::string_view base, std::string_view head,
                                   std::string_view title, bool squash) {
  // Comparing the optional with 0 is true only for a known zero count; a nullopt from a failed
  // check goes on to the create.
  if (CheckAhead(ctx, steps, base, head) == 0) {
    return base::Sprintf("already merged into %s; nothing to do", base);
  }

  auto request = OpenOrFind(ctx, steps, base, head, title);
  if (!request) return base::Unexpected(request.error());

  auto merged = steps.Merge(ctx, request->number, squash);
  if (!merged)
    return base::Fail("%s merge: %w", steps.Family(), merged.error());
  if (!steps.MergeAccepted(merged->status)) {
    return base::Fail("%s merge: status %d%s", steps.Family(), merged->status, SlurpBody(*merged));
  }

  if (!squash) {
    std::optional<int64_t> ahead = CheckAhead(ctx, steps, base, head);
    // A count that cannot be read (send failure, non-200, absent key) passes; only a known
    // non-zero count fails, e.g. 3 gives "still 3 commits ahead".
    if (ahead && *ahead != 0) {
      return base::Fail(
          "%s merge: merge reported success but %s is still %d commits ahead "
          "of %s; the merge "
          "did not take",
          steps.Family(), head, *ahead, base);
    }
  }
  return request->url;
}

}  // namespace kelvo::forge

/*
 * Reads the space-separated key=value fields on the first line of a result reference into an
 * execOutcome, and derives the reactor's decisions from that reading. parseExecOutcomeFull is the
 * one parser. parseExecOutcome, draftNeedsContinuation and reviewableBranch all go through it,
 * while producedNothing matches whole fields by exact text on its own. continuationRefs builds the
 * context references for a follow-up stage. No state is shared, and each function reads only its
 * arguments.
 */
#include "coord/outcome.h"

#include "base/format.h"
#include "base/text.h"

namespace kelvo::coord {

namespace {

// With no newline the whole input is returned, so a one-line reference is read in full and an
// empty one gives empty.
std::string_view UpToFirstNewline(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

}  // namespace

const base::Error errAlreadyLanded("already landed: no review needed");

execOutcome parseExecOutcomeFull(std::string_view result_ref, std::string* pr) {
  execOutcome o;
  std::string pr_value;
  for (const std::string& field : base::Fields(UpToFirstNewline(result_ref))) {
    std::string_view key, value;
    // A field with no '=' is ignored.
    if (!base::Cut(field, "=", &key, &value)) continue;
    if (key == "branch") {
      // Each later branch= overwrites the earlier one, so "branch=a branch=b" gives "b".
      o.branch = std::string(value);
    } else if (key == "pr") {
      pr_value = std::string(value);
    } else if (key == "committed") {
      // Any value other than exactly "true" or "false", such as "yes", leaves both flags unset but
      // still marks an outcome, so "committed=yes branch=b" is reviewable.
      if (value == "true" || value == "false") {
        o.committed = value == "true";
        o.committed_known = true;
      }
      o.is_outcome = true;
    } else if (key == "passed") {
      if (value == "true" || value == "false") {
        o.passed = value == "true";
        o.passed_known = true;
      }
      o.is_outcome = true;
    } else if (key == "already-landed") {
      // Only the exact value "true" counts: "already-landed=yes" neither sets the flag nor makes
      // the reference an outcome.
      if (value == "true") {
        o.already_landed = true;
        o.is_outcome = true;
      }
    }
  }
  // *pr is always overwritten, and is cleared to empty when no pr= field was seen.
  if (pr != nullptr) *pr = std::move(pr_value);
  return o;
}

execOutcome parseExecOutcome(std::string_view result_ref) {
  return parseExecOutcomeFull(result_ref, nullptr);
}

bool producedNothing(std::string_view result_ref) {
  bool nothing = false;
  for (const std::string& field : base::Fields(UpToFirstNewline(result_ref))) {
    // The last exact field wins, so "committed=true committed=false" gives true, while
    // "Committed=false" or "committed=no" changes nothing.
    if (field == "committed=true") nothing = false;
    if (field == "committed=false") nothing = true;
  }
  return nothing;
}

bool draftNeedsContinuation(const record::Task& draft, std::string* branch) {
  execOutcome o = parseExecOutcome(draft.result_ref);
  // committed must be exactly true, so "committed=yes" does not continue. An unknown passed counts
  // as not passed, so "committed=true branch=b" does continue.
  if (!o.is_outcome || !o.committed || o.passed || o.branch.empty())
    return false;
  *branch = o.branch;
  return true;
}

base::Result<std::string> reviewableBranch(std::string_view result_ref) {
  std::string pr;
  execOutcome o = parseExecOutcomeFull(result_ref, &pr);
  // This is checked before is_outcome. Either a branch= or a pr= is enough evidence, and then the
  // caller gets errAlreadyLanded rather than a branch.
  if (o.already_landed) {
    if (!o.branch.empty() || !pr.empty())
      return base::Unexpected(errAlreadyLanded);
    return base::Fail(
        "already-landed=true carries no evidence (needs branch= or pr=): %q",
        result_ref);
  }
  if (!o.is_outcome) {
    return base::Fail(
        "result ref does not parse as an execution outcome (needs committed=, "
        "passed= or "
        "already-landed=; branch= alone does not count): %q",
        result_ref);
  }
  if (!o.branch.empty()) {
    // Only an explicit committed=false refuses. An unknown committed, as in "passed=maybe
    // branch=c", still yields the branch.
    if (o.committed_known && !o.committed) {
      return base::Fail(
          "executor reported committed=false — no work exists on %q to review",
          o.branch);
    }
    return o.branch;
  }
  return base::Fail("result ref parses but names no branch: %q", result_ref);
}

std::vector<std::string> continuationRefs(
    std::string_view branch, const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  // The extra slot is for the leading continue= entry.
  out.reserve(refs.size() + 1);
  out.push_back("continue=" + std::string(branch));
  for (const std::string& r : refs) {
    // Every continue= entry, including a bare "continue=", is dropped, so exactly one leads the
    // list. The remaining entries keep their order.
    if (!r.starts_with("continue=")) out.push_back(r);
  }
  return out;
}

}  // namespace kelvo::coord

// What the review stage reads from a verdict and writes into a re-run's
// brief, and the marker of a land task.
//
// A verdict is a review task's result reference: "approve", "approve: "
// followed by a note, or "reject: " followed by a reason, with "escalate"
// in front of the reason to ask for a more capable worker.
//
// Pure and thread-safe.
#ifndef KELVO_COORD_REVIEW_H_
#define KELVO_COORD_REVIEW_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::coord {

// The heading of a rejection block in a re-run's brief (42 bytes).
inline constexpr std::string_view kRejectionMarker =
    "\n\n## ⚠ A PREVIOUS ATTEMPT WAS REJECTED\n\n";
// Appended to a brief cut to its limit (44 bytes).
inline constexpr std::string_view kTruncNote =
    "\n\n[brief truncated — exceeded size limit]\n";
// The limit the reactor gives capBrief.
inline constexpr size_t kMaxBriefBytes = 65536;

// True for exactly "approve" and for anything beginning with "approve:";
// case and white space count.
bool isApproval(std::string_view verdict);

// The reason of a rejecting verdict and whether it asks for escalation.
struct rejection {
  std::string reason;
  bool escalate = false;
};
rejection parseRejection(std::string_view verdict);

// `reason` without a leading "escalate", then without one leading ":",
// then without surrounding white space.
std::string trimMarker(std::string_view reason);

// `base` followed by the rejection block for `r`; `base` alone when the
// reason is empty. Not yet limited.
std::string rejectionBrief(std::string_view base, const rejection& r);

// The first `n` bytes of `s`, backed off to the start of a UTF-8 character.
std::string truncateRunes(std::string_view s, size_t n);
// `s` cut to `limit` minus the note, with the note; a limit no larger
// than the note leaves the note out.
std::string withTruncNote(std::string_view s, size_t limit);

// Keeps the text before the first rejection block and the newest block
// only; a brief without blocks longer than `limit` is cut with a note. The
// newest block is never cut, so the result may exceed `limit`.
std::string capBrief(std::string_view brief, size_t limit);

// "land-parent=" followed by the parent id: the only reference of the land
// task made for that parent.
std::string landParentRef(std::string_view parent_id);

}  // namespace kelvo::coord

#endif  // KELVO_COORD_REVIEW_H_

/*
 * Reads review verdicts and builds the brief of a re-run. A rejection's reason, with any leading
 * escalate marker removed, is appended under kRejectionMarker; capBrief then keeps the original
 * text and only the newest rejection block, cutting over-long text on UTF-8 character boundaries
 * with a note.
 */
#include "coord/review.h"

#include <vector>

#include "base/text.h"

namespace kelvo::coord {

bool isApproval(std::string_view verdict) {
  return verdict == "approve" || base::HasPrefix(verdict, "approve:");
}

std::string trimMarker(std::string_view reason) {
  std::string_view r = base::TrimPrefix(reason, "escalate");
  r = base::TrimPrefix(r, ":");
  return std::string(base::TrimSpace(r));
}

rejection parseRejection(std::string_view verdict) {
  rejection out;
  if (base::HasPrefix(verdict, "reject")) {
    // Skips the six bytes of "reject": "reject: too slow" gives "too slow".
    std::string_view r = verdict.substr(6);
    r = base::TrimPrefix(r, ":");
    out.reason = std::string(base::TrimSpace(r));
  } else {
    // A verdict not starting with "reject" is taken whole as the reason.
    out.reason = std::string(verdict);
  }
  // "reject: escalate: needs gpu" gives reason "needs gpu" with escalate set.
  if (base::HasPrefix(out.reason, "escalate")) {
    out.escalate = true;
    out.reason = trimMarker(out.reason);
  }
  return out;
}

std::string rejectionBrief(std::string_view base, const rejection& r) {
  std::string out(base);
  // An empty reason adds no block, so the re-run repeats the base brief.
  if (r.reason.empty()) return out;
  out += kRejectionMarker;
  if (r.escalate) {
    out +=
        "The previous attempt was ESCALATED to a higher-capability worker: the "
        "reviewer judged the failure to be a tier ceiling, not carelessness."
        "\n\n";
  }
  out += r.reason;
  out +=
      "\n\nFix what is described above. The rest of this brief still "
      "applies.\n";
  return out;
}

std::string truncateRunes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // Back off over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string withTruncNote(std::string_view s, size_t limit) {
  // The note does not fit, so the text is cut plain.
  if (limit <= kTruncNote.size()) return truncateRunes(s, limit);
  std::string out = truncateRunes(s, limit - kTruncNote.size());
  out += kTruncNote;
  return out;
}

std::string capBrief(std::string_view brief, size_t limit) {
  std::vector<size_t> at;
  for (size_t from = 0;;) {
    // Records the start of every rejection block in order.
    const size_t i = brief.find(kRejectionMarker, from);
    if (i == std::string_view::npos) break;
    at.push_back(i);
    from = i + kRejectionMarker.size();
  }
  if (at.empty()) {
    if (brief.size() <= limit) return std::string(brief);
    return withTruncNote(brief, limit);
  }
  // Base text plus the last block: "B, block 1, block 2" becomes "B, block 2", and only B can be
  // cut.
  std::string_view head = brief.substr(0, at.front());
  std::string out =
      head.size() > limit ? withTruncNote(head, limit) : std::string(head);
  out += brief.substr(at.back());
  return out;
}

std::string landParentRef(std::string_view parent_id) {
  return "land-parent=" + std::string(parent_id);
}

}  // namespace kelvo::coord

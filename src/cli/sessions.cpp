#include "cli/sessions.h"

#include "base/format.h"
#include "cli/common.h"

namespace kelvo::cli {

std::string ago(int64_t unix) {
  if (unix == 0) return "never";
  int64_t d = Clock().Unix() - unix;
  if (d < 0) return "just now";
  if (d < 60) return base::Sprintf("%ds ago", d);
  if (d < 3600) return base::Sprintf("%dm ago", d / 60);
  if (d < 86400) return base::Sprintf("%dh ago", d / 3600);
  return base::Sprintf("%dd ago", d / 86400);
}

}  // namespace kelvo::cli

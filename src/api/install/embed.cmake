# Writes OUT, a C++ source holding the two installer templates as string
# constants, with @KELVO_REPO@ replaced by REPO. Touches OUT only when its
# content changed.
file(READ ${SRC_DIR}/install-coordinator.sh.tmpl coordinator)
file(READ ${SRC_DIR}/install-work.sh.tmpl work)
string(REPLACE "@KELVO_REPO@" "${REPO}" coordinator "${coordinator}")
foreach(text coordinator work)
  string(FIND "${${text}}" ")KELVO_TMPL\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "installer template ${text} holds the raw-string delimiter")
  endif()
endforeach()
set(content "// Generated from src/api/install/*.sh.tmpl; do not edit.
#include <string_view>

namespace kelvo::api {
extern const std::string_view kInstallCoordinatorTemplate;
extern const std::string_view kInstallWorkTemplate;
const std::string_view kInstallCoordinatorTemplate = R\"KELVO_TMPL(${coordinator})KELVO_TMPL\";
const std::string_view kInstallWorkTemplate = R\"KELVO_TMPL(${work})KELVO_TMPL\";
}  // namespace kelvo::api
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()

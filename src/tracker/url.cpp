/*
 * Keeps the path and the query text in two separate buffers and joins them only in String, so Path
 * and Segment may follow Query and still land before the "?".
 */
#include "tracker/url.h"

#include "net/urlencoded.h"

namespace kelvo::tracker {

URLBuilder& URLBuilder::Path(std::string_view raw) {
  path_.append(raw);
  return *this;
}

URLBuilder& URLBuilder::Segment(std::string_view segment) {
  path_.append("/").append(net::PathEscape(segment));
  return *this;
}

URLBuilder& URLBuilder::Query(std::string_view key, std::string_view value) {
  if (!query_.empty()) query_.push_back('&');
  query_.append(net::QueryEscape(key)).append("=").append(net::QueryEscape(value));
  return *this;
}

std::string URLBuilder::String() const {
  if (query_.empty()) return path_;
  // The check looks at all of path_, so a "?" added through Path (as the YouTrack search route
  // does) also makes the pairs join with "&".
  return path_ + (path_.find('?') == std::string::npos ? "?" : "&") + query_;
}

}  // namespace kelvo::tracker

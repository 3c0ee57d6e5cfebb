// Request URLs of the tracker connectors.
//
//   std::string url = URLBuilder(root)
//                         .Path("/rest/api/2/issue")
//                         .Segment(item_id)           // "/" + escaped
//                         .Path("/comment")
//                         .Query("expand", "names")   // in the order added
//                         .String();
//
// The root is taken as given (each connector trims a trailing "/" or not,
// as its service needs). A segment is escaped as one path segment ("/" as
// %2F, so an outside id can never reach another route), a query key and
// value as query text ("a b" as "a+b"). Not thread-safe; a value type.
#ifndef KELVO_TRACKER_URL_H_
#define KELVO_TRACKER_URL_H_

#include <string>
#include <string_view>

namespace kelvo::tracker {

class URLBuilder {
 public:
  explicit URLBuilder(std::string_view root) : path_(root) {}

  // Appends `raw` unescaped: fixed route text of the connector.
  URLBuilder& Path(std::string_view raw);
  // Appends "/" and `segment` escaped with net::PathEscape.
  URLBuilder& Segment(std::string_view segment);
  // Adds key=value, both escaped with net::QueryEscape.
  URLBuilder& Query(std::string_view key, std::string_view value);

  // The path, then "?" (or "&" when the root already holds a query) and
  // the pairs joined by "&".
  std::string String() const;

 private:
  std::string path_;
  std::string query_;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_URL_H_

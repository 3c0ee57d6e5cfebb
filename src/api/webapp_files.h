// The fixed files of the installable web application beside the my-work
// page: the manifest, the service worker, the SVG icon and the PNG icons.
//
// PNG icons are drawn from a few geometric rules (an anchor in white on
// blue) and encoded once per size into a cache that lives as long as the
// process; an entry is never replaced.
//
// Thread-safe: the texts are constants; the icon cache has one lock, held
// while an icon is drawn so two first requests draw it once.
#ifndef KELVO_API_WEBAPP_FILES_H_
#define KELVO_API_WEBAPP_FILES_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::api {

extern const std::string_view kWebManifest;    // application/manifest+json
extern const std::string_view kServiceWorker;  // application/javascript
extern const std::string_view kIconSVG;        // image/svg+xml

// Whether the pixel at column x, row y of an n-by-n icon is white (else
// blue).
bool IconPixelWhite(int n, int x, int y);

// The n-by-n icon encoded as an opaque RGBA PNG (default compression).
base::Result<std::string> IconPNG(int n);

// IconPNG through the process-wide cache: drawn on the first call for a
// size, the same bytes afterwards.
base::Result<std::string> CachedIconPNG(int n);

}  // namespace kelvo::api

#endif  // KELVO_API_WEBAPP_FILES_H_

#pragma once

// The one piece of a download request the media server reads: the method and
// target of the head's first line.

#include <string>
#include <string_view>

namespace zelvo::media_upload {

struct RequestLine {
  std::string method;
  std::string target;
};

// The first two pieces of the head's first line (up to "\n", a final "\r"
// dropped), split on runs of Unicode white space; a piece that is not there is
// empty. Any bytes are taken.
RequestLine request_line(std::string_view head);

}  // namespace zelvo::media_upload

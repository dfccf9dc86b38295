/*
 * Compresses into memory; the text is read only after Close has finished the gzip member.
 */
#include "testsupport/gzip.h"

#include "base/gzip.h"
#include "base/net/io.h"

namespace testsupport {

std::string Gzip(std::string_view in) {
  base::net::StringWriter out;
  base::GzipWriter gz(out);
  (void)gz.Write(in);
  (void)gz.Close();
  return out.text;
}

}  // namespace testsupport

#ifndef OSTREL_INTERNAL_WEBUI_FILES_H_
#define OSTREL_INTERNAL_WEBUI_FILES_H_

#include <string_view>
#include <vector>

namespace ostrel::webui {

// One file of the embedded folder; `path` is relative to it, with "/"
// between folders and no leading slash.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The files of the web UI, sorted by path (generated at build time).
const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace ostrel::webui

#endif  // OSTREL_INTERNAL_WEBUI_FILES_H_

// A folder's whole content as one comparable value, for tests that check what a run
// left on disk.
#pragma once

#include <map>
#include <string>

namespace qvt::test {

// Every entry below `root` by relative path: files with their content, folders as
// "name/" with "", links as "-> target". An absent root gives the empty map.
std::map<std::string, std::string> file_tree(const std::string& root);

// The same with permission bits, which a power cut may keep or lose too: folders
// "name/" with "0755", files "0644 content", links "-> target".
std::map<std::string, std::string> file_tree_with_modes(const std::string& root);

}  // namespace qvt::test

/*
 * Creates a unique directory under the system temp path and writes files below it. Everything
 * below it is removed recursively when the TempDir is destroyed.
 */
#include "kit/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace movralin::testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "movralin-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the created path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content, mode_t mode) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    // The stream closes at the end of this scope, before chmod sets the exact mode.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::script(const std::string& name, const std::string& body) const {
  return write(name, "#!/bin/sh\n" + body, 0755);
}

std::string readFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  // Gives 0 when stat fails; otherwise the permission, setuid, setgid and sticky bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace movralin::testkit

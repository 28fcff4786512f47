// A temporary directory removed with everything below it at the end of a test.
#pragma once

#include <sys/types.h>

#include <string>

namespace movralin::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (parents created) and gives its path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const;
  // Writes an executable shell script and gives its path.
  std::string script(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

std::string readFileOrEmpty(const std::string& path);
mode_t fileMode(const std::string& path);

}  // namespace movralin::testkit

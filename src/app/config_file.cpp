#include "app/app.h"
#include "platform/files.h"

namespace movralin::app {

Result<void> App::loadConfig() {
  auto text = platform::readFile(confPath);
  if (!text) return fail(text.error());
  auto c = api::parseConfig(*text);
  if (!c) return fail(c.error());
  conf = std::make_shared<api::SharedConfig>(std::move(*c));
  return {};
}

Result<void> App::saveConf() {
  // The snapshot is taken under the save lock, so a later change is never
  // overwritten by an older image.
  std::lock_guard lock(saveMutex);
  std::string text = api::serializeConfig(conf->snapshot());
  auto r = platform::writeFileAtomic(confPath, text, 0600);
  if (!r) (void)platform::setFileMode(confPath, 0600);  // the old file, where it exists
  return r;
}

}  // namespace movralin::app

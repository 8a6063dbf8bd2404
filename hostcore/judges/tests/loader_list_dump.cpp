// An audit library built as the dynamic loader's judge is, from the same list code: when the
// dynamic loader starts it, it writes the code folders as the judge reads them to standard error
// ("judge<TAB>path" lines), then asks to be left out (la_version answers 0). The tests start a
// host-like program with it to compare that list with the one the program's writers keep to.

#include "bare_calls.h"
#include "bare_system.h"
#include "code_folder_list.h"

namespace {

__attribute__((constructor)) void started(int, char**, char** environment) { bare::keepEnvironment(environment); }

}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned int la_version(unsigned int) {
    for (const loader::list::Folder& folder : loader::list::folderTexts()) {
        const bare::Text line = bare::Text("judge\t") + folder.path + "\n";
        bare::writeAll(2, line.data(), line.size());
    }
    return 0;
}

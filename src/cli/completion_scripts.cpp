#include "cli/completion_scripts.h"

#include <cctype>

#include "cli/completion_protocol.h"
#include "cli/completion_templates.h"
#include "support/text.h"

namespace envhatch::cli {

namespace {

// Every script asks "@PROGRAM@ @REQUEST@ <words before the cursor> <current word>" and reads
// one candidate per line ("word" or "word<TAB>description"), then ":<directive>".
// Directive bits: 1 error, 2 no space, 4 no file names, 8 extensions, 16 directories only,
// 32 keep order.

std::string fill(const char* script, const std::string& program, bool descriptions) {
  std::string function;
  for (char c : program) {
    function += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  }
  std::string filled = text::replaceAll(script, "@FUNC@", function);
  filled = text::replaceAll(filled, "@REQUEST@",
                            descriptions ? kCompleteCommandName : kCompleteNoDescCommandName);
  return text::replaceAll(filled, "@PROGRAM@", program);
}

}  // namespace

std::string bashScript(const std::string& program, bool descriptions) {
  return fill(kBashTemplate, program, descriptions);
}

std::string zshScript(const std::string& program, bool descriptions) {
  return fill(kZshTemplate, program, descriptions);
}

std::string fishScript(const std::string& program, bool descriptions) {
  return fill(kFishTemplate, program, descriptions);
}

std::string powershellScript(const std::string& program, bool descriptions) {
  return fill(kPowershellTemplate, program, descriptions);
}

}  // namespace envhatch::cli

// The texts a user sees about updates, shared by the About box and the command line.
#pragma once

#include <string>

namespace qv {

enum class MessageIcon { None, Information, Error };

struct UpdateMessage {
    MessageIcon icon = MessageIcon::None;  // None: nothing is shown at all
    std::string text;
};

// A text of the string table (UTF-8); empty for an id the table does not hold.
std::string LoadResString(int id);

// The one message a run's result produces. A declined or cancelled run and an unknown code show
// nothing.
UpdateMessage UpdateResultMessage(int result);

// The question a run asks before it downloads anything.
std::string UpdateQuestionText();

}  // namespace qv

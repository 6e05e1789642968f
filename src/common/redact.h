// JSON texts as the log may show them: secrets never reach a log line in clear.
#pragma once

#include <string>
#include <string_view>

namespace maro {

// Whether a JSON key names a secret: a token, a secret, a signature, a password or a session of
// the user ("authsession", "auth_session"), whatever the case.
bool IsSecretKey(std::string_view key);

// A text from outside as a quoted, single-line log value: printable ASCII stays, quotes and
// backslashes are escaped and every other byte is written as \xNN, so it can't end the line or
// forge another one.
std::string QuoteForLog(std::string_view text);

// The JSON text with the value of every secret key, at any depth and of any type, replaced by
// "***"; a text that isn't JSON is shown by its length only.
std::string RedactForLog(std::string_view text);

}  // namespace maro

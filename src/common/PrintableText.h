#pragma once

#include <string>
#include <string_view>

// Text from the server as it may appear in an exception message, which ends up in logs and on
// terminals: every byte is kept, but control characters (other than tab) are written as escapes
// so that the text can neither end a log line, forge another one nor drive a terminal. "\n",
// "\r" become \n, \r; other C0 controls, DEL and NUL \xHH; C1 controls (U+0080-U+009F, two
// bytes in UTF-8) \u0080-\u009f. Every other byte is copied as it is.
std::string printableText(std::string_view text);

/*
 * Turns a failed check into a FatalException whose text joins condition, site and message.
 */
#include "common/Assert.h"

void __vexAssertImpl(const char* file, unsigned int line, const char* condition,
                     std::string&& message) {
    throw FatalException(fmt::format("Internal Error: The assertion '{}' failed at {}:{}\n{}\n",
                                     condition, file, line, message));
}

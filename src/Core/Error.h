#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qh {

// Base of the system's own error types. The description is the error's default text form
// (case name, then the payload in parentheses); callers search it, so it must stay stable.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}

    const std::string& description() const noexcept { return description_; }
    // The text shown to the user; errors without a text of their own show their description.
    virtual std::string localizedDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// The description of any exception: ours give their text form, others their own text.
std::string describe(const std::exception& error);
// The same for the exception being handled; for use in catch (...) blocks.
std::string describeCurrentException();

// Builders for default text forms: `name`, `name("text")`, `name(label: value, ...)`. Texts are
// quoted with backslash escapes for quotation marks, backslashes and control characters.
std::string quotedText(std::string_view text);
std::string caseDescription(std::string_view name, std::initializer_list<std::string> payload = {});

// A failure of a settings-level operation, carrying an error domain and code as the user sees them.
class GenericError : public Error {
public:
    GenericError(std::string domain, int code, std::string message);
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    std::string localizedDescription() const override { return message_; }

private:
    std::string domain_;
    int code_;
    std::string message_;
};

}  // namespace qh

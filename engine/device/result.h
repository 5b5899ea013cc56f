// How a call of the engine says it failed: a value, or an error that carries its errno value and
// the chain of messages that say what failed, outermost first. One type for every layer, so a
// caller never has to know whether to look at a return code, an out-parameter or a thread's last
// error.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

struct Error {
    int code = 0;                    // an errno value; EINVAL for a request that is refused
    std::vector<std::string> chain;  // what failed, outermost first; the last is the cause

    Error() = default;
    Error(int errorCode, std::string message) : code(errorCode) { chain.push_back(std::move(message)); }

    // The same error told by a caller that knows more of what was being done.
    Error Within(std::string context) const {
        Error outer = *this;
        outer.chain.insert(outer.chain.begin(), std::move(context));
        return outer;
    }
    // The cause alone: the innermost message.
    const std::string& Message() const {
        static const std::string none;
        return chain.empty() ? none : chain.back();
    }
    // The whole chain in one text, joined by sep (": " in a sentence, "\n" in a message box).
    std::string Text(const char* sep = ": ") const {
        std::string text;
        for (const std::string& part : chain) text += (text.empty() ? "" : sep) + part;
        return text;
    }
};

// A value of type T, or an error of type E (Error, or a type derived from it that says more).
template <class T, class E = Error>
class [[nodiscard]] Result {
  public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_v);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_v);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_v));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const {
        assert(!ok());
        return std::get<1>(m_v);
    }

  private:
    std::variant<T, E> m_v;
};

// Success with nothing to return, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        assert(!ok());
        return *m_error;
    }

  private:
    std::optional<E> m_error;
};

using Status = Result<void>;

}  // namespace qv

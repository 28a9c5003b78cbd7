#pragma once
// Any: a holder of one value of any copyable type, and BadCast, the
// exception of a typed access that names the wrong type.
//
// An Any owns a heap holder with a copy of its value; copying the Any clones
// the holder (a held SharedPointer then gains one reference), destroying it
// deletes the holder (dropping that reference). Typed access returns a
// reference into the holder only when the requested type is exactly the held
// one: no conversions, no base classes, const and reference stripped. Any
// other request, and any request of an empty Any, throws BadCast.
//
// The type identity is the C++ run-time type and never leaves the process.
// An Any is a plain value: one thread at a time; the reference a typed
// access returns lives as long as the Any holds that value.

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

class BadCast {
public:
    explicit BadCast(std::string text);
    virtual ~BadCast();

    const std::string& GetText() const { return m_text; }
    const char* what() const noexcept { return m_text.c_str(); }

private:
    std::string m_text;
};

class Any {
public:
    Any() = default;
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Any>>>
    Any(T&& value)  // NOLINT: holds any value like an assignment would
        : m_holder(new Holder<std::decay_t<T>>(std::forward<T>(value))) {}

    Any(const Any& other) : m_holder(other.m_holder ? other.m_holder->Clone() : nullptr) {}
    Any(Any&& other) noexcept : m_holder(std::exchange(other.m_holder, nullptr)) {}
    Any& operator=(Any other) noexcept {
        swap(other);
        return *this;
    }
    ~Any() { delete m_holder; }

    void swap(Any& other) noexcept { std::swap(m_holder, other.m_holder); }

    bool IsEmpty() const { return m_holder == nullptr; }
    // The held value's type; typeid(void) when empty.
    const std::type_info& Type() const { return m_holder ? m_holder->Type() : typeid(void); }
    template <class T>
    bool Holds() const {
        return Type() == typeid(T);
    }

    // The held value as a T; throws BadCast with the text
    // "Any::operator TYPE&() - Invalid Typecast" when it is not exactly a T.
    template <class T>
    T& Cast() {
        return const_cast<T&>(std::as_const(*this).Cast<T>());
    }
    template <class T>
    const T& Cast() const {
        using Value = std::remove_cv_t<T>;
        if (!Holds<Value>()) {
            ThrowBadCast();
        }
        return static_cast<const Holder<Value>*>(m_holder)->m_value;
    }
    template <class T>
    operator T&() {  // NOLINT: typed access reads like a reference
        return Cast<T>();
    }
    template <class T>
    operator const T&() const {  // NOLINT: typed access reads like a reference
        return Cast<T>();
    }

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual const std::type_info& Type() const = 0;
        virtual HolderBase* Clone() const = 0;
    };
    template <class T>
    struct Holder final : HolderBase {
        template <class U>
        explicit Holder(U&& value) : m_value(std::forward<U>(value)) {}
        const std::type_info& Type() const override { return typeid(T); }
        HolderBase* Clone() const override { return new Holder(m_value); }
        T m_value;
    };

    [[noreturn]] static void ThrowBadCast();

    HolderBase* m_holder = nullptr;
};

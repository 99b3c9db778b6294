#pragma once
// Guards of the bound classes against objects whose __init__ never ran (made by Cls.__new__(Cls))
// and against a second __init__ on a live object.
//
// The binding library gives an object made by __new__ storage that holds no constructed value
// and does not check this when the object reaches a method or an argument. Every bound class
// therefore goes through this header:
// - Initialized<T>: argument type that accepts what a T* argument accepts (None as null), but
//   raises TypeError for an instance of T's class that was never initialised;
// - checked(f): f with each of its T* class-pointer parameters read as Initialized<T>;
// - method(f): a member function, or a free function taking the object first, as a method
//   whose self is read as Initialized<T> (and its other parameters as in checked);
// - def_init(cls, factory, extra...): __init__ from a factory returning the class's
//   std::unique_ptr holder, raising TypeError when the object is already initialised.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace py = pybind11;

template <class T>
class Initialized {
public:
    Initialized() = default;
    explicit Initialized(T* ptr) : ptr_(ptr) {}
    T* get() const { return ptr_; }
    T& operator*() const { return *ptr_; }

private:
    T* ptr_ = nullptr;
};

// The instance's own value and holder for the bound class of T (obj must be an instance of it).
template <class T>
py::detail::value_and_holder bound_value_of(py::handle obj) {
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    return inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), true);
}

inline std::string bound_type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// Throws TypeError when obj is an instance of T's class whose __init__ has not completed;
// anything else is left to the binding's own argument checks.
template <class T>
void require_initialized(py::handle obj) {
    if (obj.is_none() || !py::isinstance<T>(obj)) return;
    if (bound_value_of<T>(obj).holder_constructed()) return;
    throw py::type_error(bound_type_name(obj) +
                         " object was not initialised (its __init__ did not run)");
}

namespace pybind11 {
namespace detail {

template <class T>
struct type_caster<Initialized<T>> {
    PYBIND11_TYPE_CASTER(Initialized<T>, make_caster<T>::name);

    bool load(handle src, bool convert) {
        require_initialized<T>(src);  // before the inner load, which would allocate raw storage
        make_caster<T> inner;
        if (!inner.load(src, convert)) return false;
        value = Initialized<T>(static_cast<T*>(inner));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace initialized_detail {

// A parameter as bound: a pointer to a class becomes Initialized, anything else stays.
template <class A>
struct Checked {
    using type = A;
    static A&& unwrap(A&& a) { return std::forward<A>(a); }
};
template <class T>
struct Checked<T*> {
    using type = std::conditional_t<std::is_class<T>::value, Initialized<T>, T*>;
    static T* unwrap(Initialized<T> a) { return a.get(); }
    static T* unwrap(T* a) { return a; }
};

template <class A>
using checked_t = typename Checked<A>::type;

// The self argument of __init__: an instance of T's class in any state.
template <class T>
struct InitSelf {
    py::detail::value_and_holder v_h;
};

}  // namespace initialized_detail

namespace pybind11 {
namespace detail {

template <class T>
struct type_caster<initialized_detail::InitSelf<T>> {
    PYBIND11_TYPE_CASTER(initialized_detail::InitSelf<T>, make_caster<T>::name);

    bool load(handle src, bool) {
        if (!isinstance<T>(src)) return false;
        value.v_h = bound_value_of<T>(src);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

template <class R, class... Args>
auto checked(R (*f)(Args...)) {
    using namespace initialized_detail;
    return [f](checked_t<Args>... args) -> R {
        return f(Checked<Args>::unwrap(std::forward<checked_t<Args>>(args))...);
    };
}

template <class T, class R, class... Args>
auto method(R (T::*f)(Args...)) {
    using namespace initialized_detail;
    return [f](Initialized<T> self, checked_t<Args>... args) -> R {
        return ((*self).*f)(Checked<Args>::unwrap(std::forward<checked_t<Args>>(args))...);
    };
}

template <class T, class R, class... Args>
auto method(R (T::*f)(Args...) const) {
    using namespace initialized_detail;
    return [f](Initialized<T> self, checked_t<Args>... args) -> R {
        return ((*self).*f)(Checked<Args>::unwrap(std::forward<checked_t<Args>>(args))...);
    };
}

template <class T, class R, class... Args>
auto method(R (*f)(T&, Args...)) {
    using namespace initialized_detail;
    using Self = std::remove_const_t<T>;
    return [f](Initialized<Self> self, checked_t<Args>... args) -> R {
        return f(*self, Checked<Args>::unwrap(std::forward<checked_t<Args>>(args))...);
    };
}

// The binding library's dispatcher treats a function named __init__ as a constructor and
// silently ignores it on an object that is already set up; this __init__ is dispatched as a
// plain method so that it can refuse. factory runs before the object is set up and may release
// the interpreter lock: the state is checked again afterwards, so that of two racing first
// calls only one takes effect.
template <class Class, class... Args, class... Extra>
void def_init(Class& cls, std::unique_ptr<typename Class::type> (*factory)(Args...),
              const Extra&... extra) {
    using T = typename Class::type;
    using initialized_detail::InitSelf;
    py::cpp_function init(
        [factory](InitSelf<T> self, Args... args) {
            py::detail::value_and_holder& v_h = self.v_h;
            const auto refuse_live = [&v_h]() {
                if (v_h.holder_constructed())
                    throw py::type_error(bound_type_name(reinterpret_cast<PyObject*>(v_h.inst)) +
                                         " object is already initialised (__init__ runs once)");
            };
            refuse_live();
            std::unique_ptr<T> made = factory(std::forward<Args>(args)...);
            refuse_live();
            if (v_h.value_ptr() != nullptr) v_h.type->dealloc(v_h);  // raw storage, no value
            py::detail::initimpl::construct<Class>(v_h, std::move(made),
                                                   Py_TYPE(v_h.inst) != v_h.type->type);
        },
        py::name("__init__"), py::is_method(cls), extra...);
    py::handle fn = py::detail::get_function(init);
    py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr()))
        ->is_constructor = false;
    py::setattr(cls, "__init__", init);
}

// Factory of a default-constructed T, for def_init.
template <class T>
std::unique_ptr<T> make_default() {
    return std::make_unique<T>();
}

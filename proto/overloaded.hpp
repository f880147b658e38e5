// A visitor made of lambdas, one per alternative: std::visit(Overloaded{...}, v).
#pragma once

namespace kavrel {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kavrel

// Every text form of a double this system writes, in one place: the exposition's shortest
// %g-like form, plain and exponent notation for JSON and the console, and the %.15g/%.17g
// form of protobuf's text format. The digits always come from std::to_chars.
#pragma once

#include <cstddef>
#include <string>

namespace mirt::util {

// The shortest decimal text that reads back as `v`, laid out like printf's %g but with as
// many digits as needed: exponent form when the decimal exponent is below -4 or at least 6
// ("1e+06", "1e-05", "1.8446744073709552e+19"), plain otherwise ("123456", "0.0001").
// Infinities and NaN come out as "+Inf", "-Inf" and "NaN".
void AppendFloat(std::string& out, double v);
// The same, written at `out`, which has room for kMaxFloatText bytes; returns the end of
// what was written.
inline constexpr std::size_t kMaxFloatText = 32;
char* WriteFloat(char* out, double v);

// The shortest digits that read back as `v` in plain decimal, never with an exponent (up to
// 326 characters for the smallest subnormal). `v` is finite.
void AppendFixedFloat(std::string& out, double v);

// The shortest digits that read back as `v` in exponent form ("1.7e+09"); "nan", "inf" and
// "-inf" for the others.
void AppendScientificFloat(std::string& out, double v);

// As protobuf's TextFormat prints a double (SimpleDtoa): "%.15g" when that reads back
// exactly, else "%.17g"; "nan" for every NaN, "inf", "-inf". Not the shortest form:
// "0.33333333333333331", and 5e-324 as "4.94065645841247e-324".
void AppendFloat15Or17(std::string& out, double v);

}  // namespace mirt::util

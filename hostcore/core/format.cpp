/*
 * Implements a printf-style formatter for both narrow and wide text. A table-driven state machine
 * walks the format one character at a time, gathering flags, width, precision and size for each
 * conversion, and writes through a sink that either grows a string or fills a bounded buffer.
 * Floating-point conversions go through formatDouble, which lays out ecvt_r digits in e, f or g
 * style and calls formatToBuffer for its exponent, so the two paths reenter the same engine. The
 * entry points that take a format string differ only in sink and character type, and return the
 * count of characters produced or -1 when a bounded buffer runs out.
 */
#include "core/format.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace core {

namespace {

// Rows of kTransitions follow this enumerator order and its columns follow State's, so adding or
// moving an enumerator means reordering the table to match.
enum CharClass { kOther, kPercent, kDot, kStar, kZero, kDigit, kFlag, kSize, kType };
// sType is the state just after a conversion letter: its column sends '%' straight to sPercent and
// everything else back to sNormal, so "%d%d" works and "%dx" prints the x. A '%' seen in sPercent
// lands in sNormal and is printed, which is how "%%" yields one '%'; a kOther character after '%'
// is likewise printed alone, dropping the '%'.
enum State { sNormal, sPercent, sFlag, sWidth, sDot, sPrecision, sSize, sType };

// Next state by [class][state].
const State kTransitions[9][8] = {
    /* other   */ {sNormal, sNormal, sNormal, sNormal, sNormal, sNormal, sNormal, sNormal},
    /* percent */ {sPercent, sNormal, sNormal, sNormal, sNormal, sNormal, sNormal, sPercent},
    /* dot     */ {sNormal, sDot, sDot, sDot, sNormal, sNormal, sNormal, sNormal},
    /* star    */ {sNormal, sWidth, sWidth, sNormal, sPrecision, sNormal, sNormal, sNormal},
    /* zero    */ {sNormal, sFlag, sFlag, sWidth, sPrecision, sPrecision, sNormal, sNormal},
    /* digit   */ {sNormal, sWidth, sWidth, sWidth, sPrecision, sPrecision, sNormal, sNormal},
    /* flag    */ {sNormal, sFlag, sFlag, sNormal, sNormal, sNormal, sNormal, sNormal},
    /* size    */ {sNormal, sSize, sSize, sSize, sSize, sSize, sSize, sNormal},
    /* type    */ {sNormal, sType, sType, sType, sType, sType, sType, sNormal},
};

template <typename Char>
CharClass classify(Char c) {
    // Anything below a space or above 'x' is kOther; for a signed char that includes every byte
    // from 0x80 up, so non-ASCII text is copied through unchanged.
    if (c < 0x20 || c > 'x') return kOther;
    switch (static_cast<int>(c)) {
        case '%': return kPercent;
        case '.': return kDot;
        case '*': return kStar;
        case '0': return kZero;
        case ' ': case '#': case '+': case '-': return kFlag;
        case 'I': case 'L': case 'h': case 'l': return kSize;
        case 'E': case 'G': case 'X': case 'c': case 'd': case 'e': case 'f': case 'g':
        case 'i': case 'n': case 'o': case 'p': case 's': case 'u': case 'x':
            return kType;
        default:
            // '0' is caught above as kZero, so the table treats it as a flag right after '%' but
            // as a digit once a width or precision has begun.
            return (c >= '1' && c <= '9') ? kDigit : kOther;
    }
}

// Bits gathered per conversion and cleared on each '%'; fSigned and fNegative are set by the
// conversion itself and decide whether a sign prefix replaces any other prefix.
enum Flags : unsigned {
    fSign = 0x1,
    fSignBlank = 0x2,
    fLeft = 0x4,
    fZeroPad = 0x8,
    fLong = 0x10,
    fShort = 0x20,
    fSigned = 0x40,
    fAlternate = 0x80,
    fNegative = 0x100,
    fForceOctal = 0x200,
    f64 = 0x8000,
};

// The integer cap bounds how many digits fill intText, which is 8 Chars larger so the optional
// octal '0' still fits; the float cap is applied before formatDouble is called.
constexpr int kMaxIntPrecision = 512;
constexpr int kMaxFloatPrecision = 163;

// Output sinks: put() answers false when the character does not fit.
struct StringSink {
    std::string& out;
    bool put(char c) { out.push_back(c); return true; }
};
struct WStringSink {
    std::wstring& out;
    bool put(wchar_t c) { out.push_back(c); return true; }
};
// Holds at most `limit` chars; once full, every put refuses, which makes runEngine stop and return
// -1 with the text written so far left in the buffer.
struct BufferSink {
    char* buffer;
    std::size_t limit;
    std::size_t used = 0;
    bool put(char c) {
        if (used >= limit) return false;
        buffer[used++] = c;
        return true;
    }
};

// Stops at the terminator or at `precision` when that is not negative, so "%.3s" of "abcdef" gives
// 3 and never reads past the third character.
template <typename Char>
std::size_t textLength(const Char* s, int precision) {
    std::size_t n = 0;
    while ((precision < 0 || n < static_cast<std::size_t>(precision)) && s[n] != 0) ++n;
    return n;
}

// Reads arguments from `args` in format order and returns how many characters the sink accepted,
// or -1 at the first refusal; characters already put stay in the sink.
template <typename Char, typename Sink>
int runEngine(Sink& sink, const Char* format, va_list args) {
    int count = 0;
    State state = sNormal;
    unsigned flags = 0;
    int width = 0;
    int precision = -1;
    Char prefix[2] = {0, 0};
    int prefixLength = 0;
    bool noOutput = false;
    bool capital = false;

    Char intText[kMaxIntPrecision + 8];
    char floatText[kFormatDoubleBufferSize];
    Char floatWide[kFormatDoubleBufferSize];

    // Counts only accepted characters, so the value stored by %n and the returned count both match
    // what reached the sink.
    auto put = [&](Char c) -> bool {
        if (!sink.put(c)) return false;
        ++count;
        return true;
    };

    for (const Char* p = format; *p != 0; ++p) {
        Char c = *p;
        state = kTransitions[classify(c)][state];
        switch (state) {
            case sNormal:
                if (!put(c)) return -1;
                break;
            // Each '%' resets the per-conversion state so nothing from the previous conversion
            // carries into the next.
            case sPercent:
                flags = 0;
                width = 0;
                precision = -1;
                prefixLength = 0;
                noOutput = false;
                capital = false;
                break;
            case sFlag:
                switch (static_cast<int>(c)) {
                    case ' ': flags |= fSignBlank; break;
                    case '#': flags |= fAlternate; break;
                    case '+': flags |= fSign; break;
                    case '-': flags |= fLeft; break;
                    case '0': flags |= fZeroPad; break;
                }
                break;
            case sWidth:
                if (c == '*') {
                    // A '*' width takes an int argument; a negative one means left alignment with
                    // its magnitude.
                    width = va_arg(args, int);
                    if (width < 0) {
                        flags |= fLeft;
                        width = -width;
                    }
                } else {
                    // Digits accumulate decimally, so "%12d" gives width 1 then 12.
                    width = width * 10 + (c - '0');
                }
                break;
            case sDot:
                // A bare '.' means precision 0, so "%.f" prints no fraction digits and "%.d"
                // prints nothing for 0.
                precision = 0;
                break;
            case sPrecision:
                if (c == '*') {
                    precision = va_arg(args, int);
                    // A negative '*' precision counts as none given.
                    if (precision < 0) precision = -1;
                } else {
                    precision = precision * 10 + (c - '0');
                }
                break;
            case sSize:
                switch (static_cast<int>(c)) {
                    case 'h': flags |= fShort; break;
                    // 'l' only records fLong; the width of the argument read is decided by f64,
                    // fShort and the conversion letter.
                    case 'l': flags |= fLong; break;
                    case 'L': flags |= f64; break;
                    case 'I':
                        // I64 selects 64-bit arguments and I32 32-bit ones, skipping the two
                        // digits; an 'I' directly before an integer letter is ignored; any other
                        // 'I' is printed and ends the conversion.
                        if (p[1] == '6' && p[2] == '4') {
                            flags |= f64;
                            p += 2;
                        } else if (p[1] == '3' && p[2] == '2') {
                            flags &= ~static_cast<unsigned>(f64);
                            p += 2;
                        } else if (p[1] == 'd' || p[1] == 'i' || p[1] == 'o' || p[1] == 'u' || p[1] == 'x' ||
                                   p[1] == 'X') {
                            // consumed without effect
                        } else {
                            if (!put(c)) return -1;
                            state = sNormal;
                        }
                        break;
                }
                break;
            case sType: {
                const Char* text = nullptr;
                std::size_t length = 0;
                Char single = 0;
                int letter = static_cast<int>(c);
                switch (letter) {
                    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p': {
                        int radix = 10;
                        bool upper = false;
                        if (letter == 'd' || letter == 'i') flags |= fSigned;
                        if (letter == 'o') {
                            radix = 8;
                            if (flags & fAlternate) flags |= fForceOctal;
                        } else if (letter == 'x' || letter == 'X' || letter == 'p') {
                            radix = 16;
                            upper = letter != 'x';
                        }
                        std::uint64_t value;
                        if (letter == 'p') {
                            // A pointer is read whole: reading only 32 of its 64 bits would print half an address.
                            precision = 16;
                            flags |= fLong;
                            value = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
                        } else if (flags & f64) {
                            if (flags & fSigned) {
                                // Negative values are kept as their magnitude with fNegative set;
                                // subtracting from unsigned zero gives the magnitude even for the
                                // most negative value, where negating the signed value would
                                // overflow.
                                long long v = va_arg(args, long long);
                                if (v < 0) {
                                    flags |= fNegative;
                                    value = 0 - static_cast<std::uint64_t>(v);
                                } else {
                                    value = static_cast<std::uint64_t>(v);
                                }
                            } else {
                                value = va_arg(args, unsigned long long);
                            }
                        } else if (flags & fSigned) {
                            int v = va_arg(args, int);
                            // With 'h' the int is narrowed to short first, so %hd of 65535 prints
                            // -1.
                            if (flags & fShort) v = static_cast<short>(v);
                            if (v < 0) {
                                flags |= fNegative;
                                value = 0 - static_cast<std::uint64_t>(static_cast<long long>(v));
                            } else {
                                value = static_cast<std::uint64_t>(v);
                            }
                        } else {
                            unsigned v = va_arg(args, unsigned);
                            if (flags & fShort) v = static_cast<unsigned short>(v);
                            value = v;
                        }
                        // The 0x or 0X prefix is added only for a nonzero value, and it reaches
                        // the output because hex conversions never set fSigned, which would
                        // replace it with a sign.
                        if ((flags & fAlternate) && radix == 16 && value != 0) {
                            prefix[0] = '0';
                            prefix[1] = letter == 'x' ? 'x' : 'X';
                            prefixLength = 2;
                        }
                        // Without a precision one digit is the minimum, so 0 prints "0"; an
                        // explicit precision turns off zero padding, so "%08.3d" of 5 gives five
                        // spaces then "005".
                        if (precision < 0) {
                            precision = 1;
                        } else {
                            if (precision > kMaxIntPrecision) precision = kMaxIntPrecision;
                            flags &= ~static_cast<unsigned>(fZeroPad);
                        }
                        Char* end = intText + sizeof(intText) / sizeof(Char);
                        Char* start = end;
                        // Emits at least `precision` digits, leading zeros included, and continues
                        // while value has digits: 255 in radix 16 with precision 4 gives "00ff".
                        while (precision-- > 0 || value != 0) {
                            unsigned digit = static_cast<unsigned>(value % static_cast<unsigned>(radix));
                            value /= static_cast<unsigned>(radix);
                            *--start = static_cast<Char>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
                        }
                        // The '#' octal form adds a leading zero only when the digits do not
                        // already begin with one, so 8 becomes "010" and 0 stays "0".
                        if ((flags & fForceOctal) && !(start != end && *start == '0')) *--start = '0';
                        text = start;
                        length = static_cast<std::size_t>(end - start);
                        break;
                    }
                    case 'c':
                        // A narrow %c keeps the promoted int's low byte, a wide one its low 16
                        // bits.
                        if constexpr (sizeof(Char) == 1)
                            single = static_cast<Char>(va_arg(args, int));
                        else
                            single = static_cast<Char>(va_arg(args, int) & 0xFFFF);
                        text = &single;
                        length = 1;
                        break;
                    case 's': {
                        const Char* s = va_arg(args, const Char*);
                        static const Char kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
                        // A null string prints as "(null)", still cut by any precision.
                        if (s == nullptr) s = kNull;
                        text = s;
                        length = textLength(s, precision);
                        break;
                    }
                    case 'E': case 'G': case 'e': case 'f': case 'g': {
                        char conversion = static_cast<char>(letter);
                        if (letter == 'E' || letter == 'G') {
                            capital = true;
                            conversion = letter == 'E' ? 'e' : 'g';
                        }
                        // Default precision is 6; %g with precision 0 means one significant digit.
                        if (precision < 0)
                            precision = 6;
                        else if (precision == 0 && conversion == 'g')
                            precision = 1;
                        if (precision > kMaxFloatPrecision) precision = kMaxFloatPrecision;
                        double value = va_arg(args, double);
                        formatDouble(value, floatText, conversion, precision, capital, (flags & fAlternate) != 0);
                        const char* f = floatText;
                        // Marking float results signed lets '+' and ' ' apply and moves a leading
                        // '-' into the prefix, so zero padding falls between sign and digits:
                        // "%08.2f" of -1.5 gives "-0001.50".
                        flags |= fSigned;
                        if (*f == '-') {
                            flags |= fNegative;
                            ++f;
                        }
                        std::size_t n = std::strlen(f);
                        // Copies the terminator too; each byte is widened through unsigned char so
                        // none sign-extends.
                        for (std::size_t i = 0; i <= n; ++i) floatWide[i] = static_cast<Char>(static_cast<unsigned char>(f[i]));
                        text = floatWide;
                        length = n;
                        break;
                    }
                    case 'n':
                        // Stores the characters accepted so far into a short or int and outputs
                        // nothing.
                        if (flags & fShort)
                            *va_arg(args, short*) = static_cast<short>(count);
                        else
                            *va_arg(args, int*) = count;
                        noOutput = true;
                        break;
                }
                if (noOutput) break;
                if (flags & fSigned) {
                    prefixLength = 0;
                    if (flags & fNegative) {
                        prefix[0] = '-';
                        prefixLength = 1;
                    } else if (flags & fSign) {
                        prefix[0] = '+';
                        prefixLength = 1;
                    } else if (flags & fSignBlank) {
                        prefix[0] = ' ';
                        prefixLength = 1;
                    }
                }
                // Padding fills what prefix and text leave of the width: "%05d" of -42 has fill 2
                // and prints "-0042"; without '0' the spaces precede the sign, and with '-' they
                // follow the text and '0' is ignored.
                long fill = static_cast<long>(width) - static_cast<long>(length) - prefixLength;
                if (fill < 0) fill = 0;
                if (!(flags & (fLeft | fZeroPad)))
                    for (long i = 0; i < fill; ++i)
                        if (!put(' ')) return -1;
                for (int i = 0; i < prefixLength; ++i)
                    if (!put(prefix[i])) return -1;
                if ((flags & fZeroPad) && !(flags & fLeft))
                    for (long i = 0; i < fill; ++i)
                        if (!put('0')) return -1;
                for (std::size_t i = 0; i < length; ++i)
                    if (!put(text[i])) return -1;
                if (flags & fLeft)
                    for (long i = 0; i < fill; ++i)
                        if (!put(' ')) return -1;
                break;
            }
        }
    }
    return count;
}

// ecvt_r with the fallbacks the layout expects.
struct Digits {
    // Digits from ecvt_r, emptied when it reports failure.
    char text[32];
    // Position of the decimal point relative to the first digit: 3 for 123.45, -2 for 0.0012.
    int decpt;
    int sign;
};

// Asks for n significant digits, a negative n being clamped to 0.
void digitsOf(double x, int n, Digits& d) {
    d.decpt = 0;
    d.sign = 0;
    if (ecvt_r(x, n > 0 ? n : 0, &d.decpt, &d.sign, d.text, sizeof(d.text)) != 0) {
        d.text[0] = 0;
    }
    // A point reported just before a leading '0' is moved after it, so a zero lays out with that
    // digit before the point.
    if (d.decpt == 0 && d.text[0] == '0') d.decpt = 1;
}

}  // namespace

// Writes x into out with any sign inline and a terminator; out is not bounds-checked, so it must
// hold the whole result. The digit count ecvt_r rounds to is worked out first, then those digits
// are laid out.
void formatDouble(double x, char* out, char letter, int precision, bool capital, bool alternate) {
    const int P = precision;
    Digits d;
    int N = 0;
    // One digit before the point plus precision after: 1234.5 at precision 2 asks for 3 digits,
    // gets "123" with decpt 4, and prints "1.23e+003".
    if (letter == 'e') {
        N = P + 1;
    } else if (letter == 'f') {
        // The first pass only learns decpt; adding it to the precision covers integer and fraction
        // digits: 123.456 at precision 2 has decpt 3, asks for 5, rounds to "12346" and prints
        // "123.46".
        digitsOf(x, P, d);
        N = P + d.decpt;
    } else {
        digitsOf(x, P, d);
        // For g the precision counts significant digits; without '#' trailing zeros are trimmed to
        // at least one, so 0.0001234 at precision 6 goes from "123400" to 4 digits.
        int k = P;
        if (!alternate) {
            int len = static_cast<int>(std::strlen(d.text));
            if (k > len) k = len;
            while (k > 1 && d.text[k - 1] == '0') --k;
        } else if (d.decpt == 1 && d.text[0] == '0') {
            k = k + 1;
        }
        N = k;
    }
    // The layout below uses the digits and decpt of this final rounding.
    digitsOf(x, N, d);
    char* o = out;
    if (d.sign) *o++ = '-';
    const char* digits = d.text;
    const int count = static_cast<int>(std::strlen(digits));
    bool scientific = false;
    int wanted = P;
    int exponent = 0;
    if (letter == 'e') {
        scientific = true;
        exponent = d.decpt - 1;
    } else if (letter == 'g') {
        // Exponent form when the exponent, decpt - 1, is below -4 or at least the precision;
        // otherwise the fraction holds whatever digits remain after the point.
        if (d.decpt < -3 || d.decpt > P) {
            scientific = true;
            exponent = d.decpt - 1;
        } else {
            // 0.0001234 has 4 digits and decpt -3, so wanted is 7 and the fixed layout prints
            // "0.0001234".
            wanted = count - d.decpt;
        }
    }
    int i = 0;
    if (scientific) {
        if (count > 0) *o++ = digits[i++];
        *o++ = '.';
        int fraction = 0;
        // A wanted of zero or less prints every remaining digit.
        while (i < count && (fraction < wanted || wanted <= 0)) {
            *o++ = digits[i++];
            ++fraction;
        }
    } else {
        const int D = d.decpt;
        if (D > 0) {
            while (i < count && i < D) *o++ = digits[i++];
            // Digits can run out before the point: 1200 in g style has digits "12" and decpt 4, so
            // two zeros complete the integer part.
            for (int z = i; z < D; ++z) *o++ = '0';
            *o++ = '.';
            int fraction = 0;
            while (i < count && (fraction < wanted || wanted <= 0)) {
                *o++ = digits[i++];
                ++fraction;
            }
        } else if (D == 0) {
            *o++ = '0';
            *o++ = '.';
            while (i < count) *o++ = digits[i++];
        } else {
            *o++ = '0';
            *o++ = '.';
            if (wanted > 0) {
                // Leading zeros after the point take up to -D places of the fraction and
                // significant digits fill the rest: decpt -3 gives "000" before them.
                int zeros = -D < wanted ? -D : wanted;
                for (int z = 0; z < zeros; ++z) *o++ = '0';
                int fraction = zeros;
                while (i < count && fraction < wanted) {
                    *o++ = digits[i++];
                    ++fraction;
                }
            } else {
                while (i < count) *o++ = digits[i++];
            }
        }
    }
    // A point with nothing after it is dropped unless '#' was given, so "1200." becomes "1200".
    if (!alternate && o > out && o[-1] == '.') --o;
    if (scientific) {
        *o++ = capital ? 'E' : 'e';
        // Sign and at least three digits through the same engine: width 4 counts the sign and '0'
        // pads after it, so exponent 3 becomes "+003".
        o += formatToBuffer(o, "%+04d", exponent);
    }
    *o = 0;
}

// A result shorter than limit is terminated, one of exactly limit chars is left unterminated, and
// a longer one returns -1 with the buffer holding its first limit chars.
int formatEngineBuffer(char* buffer, std::size_t limit, const char* format, va_list args) {
    BufferSink sink{buffer, limit};
    int n = runEngine<char>(sink, format, args);
    if (n < 0) return -1;
    if (sink.used < limit) buffer[sink.used] = 0;
    return n;
}

// Appends to out without clearing it; the result counts only appended characters.
int formatEngineString(std::string& out, const char* format, va_list args) {
    StringSink sink{out};
    return runEngine<char>(sink, format, args);
}

// Wide form: %s and %c then take wide arguments, since text is read as the engine's character
// type.
int formatEngineWString(std::wstring& out, const wchar_t* format, va_list args) {
    WStringSink sink{out};
    return runEngine<wchar_t>(sink, format, args);
}

int formatStringV(std::string& out, const char* format, va_list args) { return formatEngineString(out, format, args); }

int formatString(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatEngineString(out, format, args);
    va_end(args);
    return n;
}

int formatWStringV(std::wstring& out, const wchar_t* format, va_list args) {
    return formatEngineWString(out, format, args);
}

int formatWString(std::wstring& out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatEngineWString(out, format, args);
    va_end(args);
    return n;
}

// INT_MAX leaves the buffer effectively unbounded, so the caller sizes it; the terminator is
// written and the returned count excludes it, which formatDouble uses to step past the exponent.
int formatToBuffer(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatEngineBuffer(buffer, static_cast<std::size_t>(INT_MAX), format, args);
    va_end(args);
    return n;
}

}  // namespace core

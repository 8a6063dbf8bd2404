#pragma once
// Shared pieces of the method bodies: bounded parameter access and the
// standard error handlers.

#include <new>
#include <stdexcept>

#include "addin/addon_exception.h"
#include "addin/tollund.h"
#include "addin/variant_conv.h"
#include "player/error.h"

// Parameters as the host passed them; a position at or beyond the count
// reads as missing, which every converter refuses.
struct Params {
    _tVariant* p;
    long n;
    _tVariant* at(long i) const { return (p && i >= 0 && i < n) ? p + i : nullptr; }
    uint16_t type(long i) const { return at(i) ? at(i)->vt : uint16_t(0xFFFF); }
};

inline void SetVoid(_tVariant* v) {
    if (v) v->vt = VTYPE_EMPTY;
}

inline void RecordPlayerError(CTollund& c, const player::Error& e) {
    c.recordClassError(e.code(), e.description().toU16String());
}

// Runs `work`; a refused parameter type, a layer error and anything else are
// recorded with the ErrorList step and leave the result VOID. False when
// something was caught. Bodies that handle the framework's structured errors
// record them with the class name as caption; the others treat them as
// unexpected. Memory that ran out is no error of the component's: it goes on
// to the host, which answers the request so.
template <bool PlayerErrors = false, typename F>
bool Guarded(CTollund& c, _tVariant* result, F&& work) {
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        SetVoid(result);
        throw;
    } catch (const std::invalid_argument&) {
        c.recordError(addon_exception::TollundAddInException(8, 1));
    } catch (const addon_exception::AddonException& e) {
        c.recordError(e);
    } catch (const player::Error& e) {
        if constexpr (PlayerErrors) {
            RecordPlayerError(c, e);
        } else {
            c.recordError(addon_exception::TollundAddInException(1, 1));
        }
    } catch (...) {
        c.recordError(addon_exception::TollundAddInException(1, 1));
    }
    SetVoid(result);
    return false;
}

// Writes a text result; a refused write records internal error 3 as the last
// error only and leaves the result VOID.
inline void WriteText(CTollund& c, _tVariant* result, const std::u16string& text) {
    if (!SetWStringResult(result, text, c.memory())) {
        c.recordInternal(3);
        SetVoid(result);
    }
}

// The common body of a method answering text: `work` reads the parameters and
// returns the text; what it throws is handled by Guarded. Always true, as the
// failure is reported through the error list.
template <bool PlayerErrors = false, typename F>
bool TextMethod(CTollund& c, _tVariant* result, F&& work) {
    std::u16string text;
    if (Guarded<PlayerErrors>(c, result, [&] { text = work(); })) WriteText(c, result, text);
    return true;
}

// The same for a method answering a Boolean.
template <bool PlayerErrors = false, typename F>
bool BoolMethod(CTollund& c, _tVariant* result, F&& work) {
    bool value = false;
    if (Guarded<PlayerErrors>(c, result, [&] { value = work(); })) SetBoolResult(result, value);
    return true;
}

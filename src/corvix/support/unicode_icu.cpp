// The ICU side of what support asks about Unicode (unicode_engine.h).
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <memory>
#include <stdexcept>

#include "corvix/support/unicode_engine.h"

namespace corvix::support {
namespace {

using IcuCaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps the whole UTF-8 input in one ICU call through a case map that is opened for each call and
// closed by the unique_ptr on every exit. The first buffer allows three bytes out per byte in,
// plus four. When ICU still reports U_BUFFER_OVERFLOW_ERROR, n holds the needed length, and the
// second call fills a buffer of exactly that size. Any remaining failure throws
// std::runtime_error; otherwise the string is cut to n.
std::string case_map(std::string_view input, IcuCaseMapping mapping) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) throw std::runtime_error("cannot open the ICU case map");
  std::string out(input.size() * 3 + 4, '\0');
  int32_t n = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                      static_cast<int32_t>(input.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // The overflow status must be cleared first, because ICU calls return at once when they are
    // handed a failing status.
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = mapping(map.get(), out.data(), n, input.data(), static_cast<int32_t>(input.size()), &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) throw std::runtime_error("ICU case mapping failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string lower(std::string_view utf8) { return case_map(utf8, &ucasemap_utf8ToLower); }
std::string upper(std::string_view utf8) { return case_map(utf8, &ucasemap_utf8ToUpper); }

// True for any general category of letters (L) or numbers (N). Digits, letter numbers and other
// numbers such as fractions count; marks and punctuation do not.
bool is_letter_or_number(char32_t c) {
  const auto mask = U_MASK(u_charType(static_cast<UChar32>(c)));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Only characters of category Nd give a value, from 0 to 9. Any other character gives -1,
// including numbers of other categories.
int decimal_digit(char32_t c) {
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  const int digit = u_charDigitValue(static_cast<UChar32>(c));
  return digit >= 0 && digit <= 9 ? digit : -1;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Returns nothing when ICU cannot open a converter for the charset name or when a conversion
// fails. The bytes go first to UTF-16, into a buffer of two units per byte plus 16. On overflow,
// the converter's state is reset and the conversion is retried at the length ICU asks for. The
// UTF-16 is then converted to UTF-8.
std::optional<std::string> decode(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Undecodable bytes become U+FFFD.
  const UChar replacement[] = {0xFFFD};
  // Status is reset before each step, so each ICU call starts from a clean status.
  status = U_ZERO_ERROR;
  ucnv_setSubstString(converter.get(), replacement, 1, &status);
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);

  std::u16string utf16(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(utf16.data()),
                                 static_cast<int32_t>(utf16.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    utf16.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter.get());
    length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(utf16.data()),
                           static_cast<int32_t>(utf16.size()), bytes.data(), static_cast<int32_t>(bytes.size()),
                           &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  utf16.resize(static_cast<std::size_t>(length));

  std::string out;
  // Three UTF-8 bytes per UTF-16 unit covers every case: a surrogate pair is two units and four
  // bytes.
  out.resize(utf16.size() * 3);
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  // Any unpaired surrogate left in the UTF-16 text becomes U+FFFD instead of failing the call.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length,
                     reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// A table of plain function pointers. corvix_unicode_engine hands out the address of this one
// constant, so every caller shares it.
const UnicodeEngine kEngine{
    .lower = &lower,
    .upper = &upper,
    .is_letter_or_number = &is_letter_or_number,
    .decimal_digit = &decimal_digit,
    .decode = &decode,
};

}  // namespace

const UnicodeEngine* corvix_unicode_engine() { return &kEngine; }

}  // namespace corvix::support

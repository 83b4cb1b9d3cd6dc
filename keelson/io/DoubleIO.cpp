#include "keelson/io/DoubleIO.h"

#include <locale.h>
#include <stdlib.h>

#include "keelson/io/StringIO.h"

namespace {

// The C locale, made once; strtod_l with it reads "." as the decimal point
// whatever the process locale is.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

void DoubleIO::write(double value, Data& to) { StringIO::write(stringWithFormat("%f", value), to); }

bool DoubleIO::write(double value, BufferedOutputStream& to, Error* error) {
  return StringIO::write(stringWithFormat("%f", value), to, error);
}

bool DoubleIO::read(double* value, BufferedInputStream& from, Error* error) {
  if (value) *value = 0.0;
  std::optional<std::string> text;
  if (!StringIO::newString(&text, from, error)) return false;
  if (!text) {
    setError(error, Error::make("DoubleIOErrorDomain", -1, "nil string; expected a double"));
    return false;
  }
  if (value) *value = strtod_l(text->c_str(), nullptr, cLocale());
  return true;
}

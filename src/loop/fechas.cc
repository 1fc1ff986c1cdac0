#include "loop/fechas.h"

namespace {

bool digitos(std::string_view t, size_t pos, size_t n, int& salida) {
  if (pos + n > t.size()) return false;
  int r = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    r = r * 10 + (t[i] - '0');
  }
  salida = r;
  return true;
}

// Días desde 1970-01-01 de una fecha del calendario gregoriano.
int64_t diasCiviles(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int diasDelMes(int y, int m) {
  static const int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool bisiesto = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && bisiesto ? 29 : dias[m - 1];
}

}  // namespace

bool leerRFC3339(std::string_view t, int64_t& ms) {
  int y, mo, d, h, mi, s;
  if (!digitos(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digitos(t, 5, 2, mo) ||
      t[7] != '-' || !digitos(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') ||
      !digitos(t, 11, 2, h) || t[13] != ':' || !digitos(t, 14, 2, mi) || t[16] != ':' ||
      !digitos(t, 17, 2, s))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > diasDelMes(y, mo) || h > 23 || mi > 59 || s > 59)
    return false;
  size_t pos = 19;
  int64_t fraccionMs = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t inicio = pos;
    int64_t escala = 100;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      fraccionMs += (t[pos] - '0') * escala;
      escala /= 10;
      ++pos;
    }
    if (pos == inicio) return false;
  }
  if (pos >= t.size()) return false;
  int64_t desfase = 0;  // minutos al este de UTC
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh, om;
    if (!digitos(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
        !digitos(t, pos + 4, 2, om) || oh > 23 || om > 59)
      return false;
    desfase = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != t.size()) return false;
  int64_t segundos = diasCiviles(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - desfase * 60;
  ms = segundos * 1000 + fraccionMs;
  return true;
}

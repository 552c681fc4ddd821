// The rows of a table that repeat an earlier row in every column, found with
// one hash table instead of a sort of all the columns and a comparison pass
// per column: a register's measurements have hundreds of thousands of rows,
// and the reading of the tables happens before any worker can start.
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The cells as duplicated_rows() in R compares them: integers (and
// logicals, factor codes) equal when the same, NA to NA; doubles equal when
// both are numbers and ==, or both NA, or both NaN (0 and -0 are equal);
// texts equal when the same cached string (the R side has made every text
// UTF-8, so equal texts are one string), NA to NA.
struct Column {
  int type;
  const int* ints;
  const double* doubles;
  const SEXP* texts;
};

inline std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  // splitmix64's finaliser over the running hash and the next cell.
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

inline std::uint64_t DoubleKey(double x) {
  if (ISNAN(x)) return R_IsNA(x) ? 1ULL : 2ULL;
  if (x == 0) x = 0;  // -0 hashes as 0
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits ^ 0x5bd1e995ULL;
}

inline bool SameDouble(double a, double b) {
  const bool na = ISNAN(a), nb = ISNAN(b);
  if (na || nb) return na && nb && R_IsNA(a) == R_IsNA(b);
  return a == b;
}

inline std::uint64_t CellKey(const Column& c, R_xlen_t i) {
  switch (c.type) {
    case REALSXP:
      return DoubleKey(c.doubles[i]);
    case STRSXP:
      return static_cast<std::uint64_t>(
          reinterpret_cast<std::uintptr_t>(c.texts[i]));
    default:
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.ints[i]));
  }
}

inline bool SameCell(const Column& c, R_xlen_t i, R_xlen_t j) {
  switch (c.type) {
    case REALSXP:
      return SameDouble(c.doubles[i], c.doubles[j]);
    case STRSXP:
      return c.texts[i] == c.texts[j];
    default:
      return c.ints[i] == c.ints[j];
  }
}

// TRUE for each row equal in every column to an earlier row; the row kept
// is the first of its kind. A slot keeps its row's hash beside the row, so
// that a probe reads the row's cells (scattered over the columns, a cache
// miss each) only when the hashes agree.
std::vector<int> DuplicateRows(const std::vector<Column>& columns,
                               R_xlen_t n) {
  struct Slot {
    std::uint32_t hash;
    std::int32_t row;  // the row + 1, 0 for an empty slot
  };
  std::vector<int> out(n, 0);
  if (n < 2 || columns.empty()) return out;
  std::size_t size = 16;
  while (size < static_cast<std::size_t>(n) + static_cast<std::size_t>(n) / 2) {
    size *= 2;
  }
  const std::size_t mask = size - 1;
  std::vector<Slot> slots(size, Slot{0, 0});
  for (R_xlen_t i = 0; i < n; ++i) {
    std::uint64_t h = 0x84222325cbf29ce4ULL;
    for (const Column& c : columns) h = Mix(h, CellKey(c, i));
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t at = static_cast<std::size_t>(h) & mask;
    for (;;) {
      Slot& slot = slots[at];
      if (slot.row == 0) {
        slot.hash = tag;
        slot.row = static_cast<std::int32_t>(i + 1);
        break;
      }
      if (slot.hash == tag) {
        bool same = true;
        for (const Column& c : columns) {
          if (!SameCell(c, slot.row - 1, i)) {
            same = false;
            break;
          }
        }
        if (same) {
          out[i] = 1;
          break;
        }
      }
      at = (at + 1) & mask;
    }
  }
  return out;
}

}  // namespace

// columns: a list of integer, logical, double or character vectors of one
// length, texts already in UTF-8 (duplicated_rows() prepares them). Returns
// a logical vector, TRUE for each row that repeats an earlier one, or NULL
// when a text is marked as bytes.
extern "C" SEXP _zentrovaKit_DuplicateRows(SEXP columnsSEXP) {
  BEGIN_RCPP
  if (TYPEOF(columnsSEXP) != VECSXP) {
    Rcpp::stop("columns must be a list of vectors");
  }
  const R_xlen_t k = Rf_xlength(columnsSEXP);
  const R_xlen_t n = k > 0 ? Rf_xlength(VECTOR_ELT(columnsSEXP, 0)) : 0;
  if (n >= INT32_MAX) Rcpp::stop("a table of %.0f rows is too long", double(n));
  std::vector<Column> columns;
  columns.reserve(k);
  for (R_xlen_t j = 0; j < k; ++j) {
    SEXP x = VECTOR_ELT(columnsSEXP, j);
    if (Rf_xlength(x) != n) {
      Rcpp::stop("column %d has %d values, not %d", static_cast<int>(j + 1),
                 static_cast<int>(Rf_xlength(x)), static_cast<int>(n));
    }
    Column c{TYPEOF(x), nullptr, nullptr, nullptr};
    switch (c.type) {
      case INTSXP:
        c.ints = INTEGER(x);
        break;
      case LGLSXP:
        c.ints = LOGICAL(x);
        break;
      case REALSXP:
        c.doubles = REAL(x);
        break;
      case STRSXP:
        c.texts = STRING_PTR_RO(x);
        // A text marked as bytes has no UTF-8 form to compare by: NULL
        // leaves the search to the R side.
        for (R_xlen_t i = 0; i < n; ++i) {
          if (c.texts[i] != NA_STRING && Rf_getCharCE(c.texts[i]) == CE_BYTES) {
            return R_NilValue;
          }
        }
        break;
      default:
        Rcpp::stop("column %d is a %s vector, not integer, logical, double "
                   "or character", static_cast<int>(j + 1),
                   Rf_type2char(c.type));
    }
    columns.push_back(c);
  }
  const std::vector<int> dup = DuplicateRows(columns, n);
  Rcpp::LogicalVector result(n);
  if (n > 0) std::copy(dup.begin(), dup.end(), result.begin());
  return result;
  END_RCPP
}

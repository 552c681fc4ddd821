// A scan of a delimited text for quotes that break CSV's rules (a quoted
// field never closed, a quote inside a field that does not begin with one,
// text after a closing quote). The CSV parser under readr ends R on some
// such texts, so the R layer refuses them before that parser sees them.
#include <Rcpp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// CSV's rules for quotes: a quote opens a field only at its start (after a
// delimiter or a line end); inside a quoted field a doubled quote is a
// quote and a single one closes the field, which must then end (a
// delimiter, a line end or the end of the text). The first quote that
// breaks them is kept, with its line and byte column counted from 1.
class QuoteScanner {
public:
  QuoteScanner(unsigned char quote, unsigned char delimiter)
      : quote_(quote), delimiter_(delimiter) {}

  // Returns false once a fault is found (the rest need not be read).
  bool Feed(const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n && fault_.empty(); ++i) {
      Step(bytes[i]);
      if (bytes[i] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
    return fault_.empty();
  }

  Rcpp::List Result() {
    if (fault_.empty() && state_ == kQuoted) Fault("open", openLine_, openColumn_);
    // "\r" after a closing quote at the very end is a line end.
    if (fault_.empty() && state_ == kCarriage) state_ = kStart;
    const bool none = fault_.empty();
    return Rcpp::List::create(
        Rcpp::Named("fault") = none ? std::string("none") : fault_,
        Rcpp::Named("line") = none ? NA_REAL : faultLine_,
        Rcpp::Named("column") = none ? NA_REAL : faultColumn_,
        Rcpp::Named("open_line") = none ? NA_REAL : openLine_,
        Rcpp::Named("open_column") = none ? NA_REAL : openColumn_);
  }

private:
  enum State { kStart, kPlain, kQuoted, kClosing, kCarriage };

  void Fault(const char* what, double line, double column) {
    fault_ = what;
    faultLine_ = line;
    faultColumn_ = column;
  }

  void Step(unsigned char c) {
    const bool ends = c == delimiter_ || c == '\n';
    switch (state_) {
      case kStart:
        if (c == quote_) {
          state_ = kQuoted;
          openLine_ = line_;
          openColumn_ = column_;
        } else if (!ends && c != '\r') {
          state_ = kPlain;
        }
        return;
      case kPlain:
        if (c == quote_) {
          Fault("inside", line_, column_);
        } else if (ends || c == '\r') {
          state_ = kStart;
        }
        return;
      case kQuoted:
        if (c == quote_) state_ = kClosing;
        return;
      case kClosing:
        if (c == quote_) {
          state_ = kQuoted;  // a doubled quote
        } else if (ends) {
          state_ = kStart;
        } else if (c == '\r') {
          state_ = kCarriage;
        } else {
          Fault("after", line_, column_);
        }
        return;
      case kCarriage:
        if (c == '\n') {
          state_ = kStart;
        } else {
          Fault("after", line_, column_ - 1);
        }
        return;
    }
  }

  unsigned char quote_;
  unsigned char delimiter_;
  State state_ = kStart;
  // Doubles, since a file may have more lines than an int holds.
  double line_ = 1;
  double column_ = 1;
  double openLine_ = 0;
  double openColumn_ = 0;
  std::string fault_;
  double faultLine_ = 0;
  double faultColumn_ = 0;
};

// Closes the file however the scan ends.
class InputFile {
public:
  explicit InputFile(const char* path) : file_(std::fopen(path, "rb")) {
    if (file_ == nullptr) {
      throw std::runtime_error(std::string("cannot open the file: ") +
                               std::strerror(errno));
    }
  }
  ~InputFile() { std::fclose(file_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::FILE* get() const { return file_; }

private:
  std::FILE* file_;
};

unsigned char SingleByte(SEXP x, const char* name) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING ||
      LENGTH(STRING_ELT(x, 0)) != 1) {
    throw std::invalid_argument(std::string(name) +
                                " must be a single one-byte string");
  }
  return static_cast<unsigned char>(CHAR(STRING_ELT(x, 0))[0]);
}

}  // namespace

// source: a raw vector (a text in an encoding whose quote and delimiter are
// one byte each, as in UTF-8) or the path of a file, read in blocks; quote
// and delimiter: one-byte strings. Returns the fault ("none", "open",
// "inside" or "after"), its line and column, and where its field opens.
extern "C" SEXP _zentrovaKit_QuoteScan(SEXP sourceSEXP, SEXP quoteSEXP,
                                       SEXP delimiterSEXP) {
  BEGIN_RCPP
  QuoteScanner scanner(SingleByte(quoteSEXP, "quote"),
                       SingleByte(delimiterSEXP, "delimiter"));
  if (TYPEOF(sourceSEXP) == RAWSXP) {
    scanner.Feed(RAW(sourceSEXP), static_cast<std::size_t>(XLENGTH(sourceSEXP)));
    return scanner.Result();
  }
  if (TYPEOF(sourceSEXP) != STRSXP || XLENGTH(sourceSEXP) != 1 ||
      STRING_ELT(sourceSEXP, 0) == NA_STRING) {
    throw std::invalid_argument("source must be a raw vector or a single path");
  }
  InputFile file(Rf_translateChar(STRING_ELT(sourceSEXP, 0)));
  unsigned char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    if (!scanner.Feed(buffer, got)) break;
    // Its exception lets the file close, where R's own check would jump past.
    Rcpp::checkUserInterrupt();
  }
  if (std::ferror(file.get())) {
    throw std::runtime_error("the file cannot be read to its end");
  }
  return scanner.Result();
  END_RCPP
}

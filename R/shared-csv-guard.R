# The guard every reader of delimited text calls before readr sees a file.
# The parser under readr ends R on a quoted field that is never closed and
# on bytes that are not text in the encoding it converts from, so a file in
# another encoding than UTF-8 is converted here first, and a file that ends
# inside a quoted field is refused with the line where the field opens.

# What to give the parser for the text file `path` in `encoding`:
# list(file, encoding, temporary, problem). For UTF-8 the file itself;
# otherwise a temporary UTF-8 copy (the caller removes it when
# `temporary`). `problem` is NULL, or the reason the file cannot be read (a
# byte that is not text in the encoding, with its line; a quote that breaks
# CSV's rules). A reader that must look at the text before it knows the
# delimiter calls the two steps, csv_utf8_input() and csv_quote_problem(),
# itself.
csv_parser_input <- function(path, delimiter, encoding = "UTF-8") {
  out <- csv_utf8_input(path, encoding)
  if (is.null(out$problem)) {
    out$problem <- csv_quote_problem(out$file, delimiter)
  }
  out
}

# The first step: the file as UTF-8 (list(file, encoding, temporary,
# problem), as csv_parser_input()).
csv_utf8_input <- function(path, encoding = "UTF-8") {
  out <- list(file = path, encoding = encoding, temporary = FALSE,
              problem = NULL)
  if (!(toupper(encoding) %in% c("UTF-8", "UTF8"))) {
    bytes <- readBin(path, "raw", n = file.size(path))
    text <- utf8_bytes(bytes, encoding)
    if (is.null(text)) {
      out$problem <- undecodable_text(bytes, encoding)
      return(out)
    }
    out$file <- tempfile(fileext = ".csv")
    out$encoding <- "UTF-8"
    out$temporary <- TRUE
    writeBin(text, out$file)
  }
  out
}

# The bytes of a text in `encoding` converted to UTF-8, or NULL when they
# are not text in it. iconv() can hand back bytes it did not convert (a
# byte that windows-1252 leaves undefined), so the result is checked.
utf8_bytes <- function(bytes, encoding) {
  out <- iconv(list(bytes), encoding, "UTF-8", toRaw = TRUE)[[1]]
  # NUL is valid UTF-8 but has no place in an R string.
  if (is.null(out) || !validUTF8(rawToChar(out[out != as.raw(0)]))) {
    return(NULL)
  }
  out
}

# The reason a text is not in `encoding`: the first line that does not
# convert, when the encoding's line end is the byte 0x0a.
undecodable_text <- function(bytes, encoding) {
  wide <- grepl("^(UTF|UCS)-?(16|32|2|4)", toupper(encoding))
  line <- NA_integer_
  if (!wide) {
    ends <- which(bytes == as.raw(0x0a))
    starts <- c(1L, ends + 1L)
    stops <- c(ends, length(bytes))
    for (i in seq_along(starts)) {
      piece <- bytes[seq.int(starts[i], length.out = stops[i] - starts[i] + 1L)]
      if (is.null(utf8_bytes(piece, encoding))) {
        line <- i
        break
      }
    }
  }
  paste0("its bytes are not text in ", encoding,
         if (!is.na(line)) paste0(" (the first at line ", line, ")"),
         "; give the file's encoding in the mapping's encoding")
}

# NULL when the quotes of the UTF-8 text file `path` follow CSV's rules
# (a quote opens a field only at its start; inside a quoted field a quote
# is written twice; a closing quote ends the field); otherwise the reason
# to give, naming the line and column of the first quote that breaks them.
# The parser under readr has been seen to end R on files that break them
# in each of these ways, not only on a field left open at the end.
csv_quote_problem <- function(path, delimiter, quote = "\"") {
  source <- enc2native(path.expand(path))
  scan <- native_quote_scan(source, quote, delimiter)
  at <- function(line, column) {
    paste0("line ", format(line), ", column ", format(column))
  }
  switch(scan$fault,
    none = NULL,
    open = paste0("the quoted field that opens at ",
                  at(scan$line, scan$column), " is never closed before the ",
                  "end of the file; close its quote, or write a quote inside ",
                  "a field twice"),
    inside = paste0("a quote at ", at(scan$line, scan$column), " stands ",
                    "inside a field that does not begin with one; quote the ",
                    "whole field and write the quote twice (\"\"), or remove ",
                    "it"),
    after = paste0("the quoted field that opens at ",
                   at(scan$open_line, scan$open_column), " goes on after its ",
                   "closing quote (at ", at(scan$line, scan$column), "); a ",
                   "quote inside a field is written twice (\"\")"))
}

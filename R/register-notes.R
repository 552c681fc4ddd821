# A person's notes on measurement rows, each problem named once: rows left
# out for the same reason share one note that lists the rows and their
# values, instead of repeating a reason (and its list of formats or
# tokens) for every row.

# `notes` as the rules write them, "measurement row 518 of 2019-08-13:
# result "4,5,6" refused: <reason> (left out)"; those of two rows or more
# with the same column and reason become "measurement rows 518 of
# 2019-08-13 ("4,5,6") and 530 of 2019-09-01 ("x"): result refused:
# <reason> (left out)", at the place of the first. Other notes stay as
# they are.
group_notes <- function(notes) {
  if (length(notes) < 2) return(notes)
  pattern <- paste0('^measurement row ([0-9]+( of [0-9-]+)?): ([^"]*)',
                    '("[^"]*") refused: (.*)$')
  fits <- grepl(pattern, notes, perl = TRUE)
  if (sum(fits) < 2) return(notes)
  where <- sub(pattern, "\\1", notes, perl = TRUE)
  label <- sub(pattern, "\\3", notes, perl = TRUE)
  value <- sub(pattern, "\\4", notes, perl = TRUE)
  reason <- sub(pattern, "\\5", notes, perl = TRUE)
  key <- ifelse(fits, paste(label, reason, sep = "\r"), NA_character_)
  shared <- fits & (duplicated(key) | duplicated(key, fromLast = TRUE))
  if (!any(shared)) return(notes)
  out <- notes
  keep <- rep(TRUE, length(notes))
  for (k in unique(key[shared])) {
    at <- which(shared & key == k)
    rows <- paste0(where[at], " (", value[at], ")")
    listed <- if (length(rows) > 2) {
      paste0(paste(rows[-length(rows)], collapse = ", "), " and ",
             rows[length(rows)])
    } else {
      paste(rows, collapse = " and ")
    }
    out[at[1]] <- paste0("measurement rows ", listed, ": ", label[at[1]],
                         "refused: ", reason[at[1]])
    keep[at[-1]] <- FALSE
  }
  out[keep]
}

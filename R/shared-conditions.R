# Classed conditions: every error and warning the package raises, and the
# short status kind that a batch row keeps of them.
#
# Errors inherit from "zentrovaKit_error" and a subclass naming their kind
# ("zentrovaKit_input_error", "zentrovaKit_native_error", ...); warnings from
# "zentrovaKit_warning" and a subclass ("zentrovaKit_degenerate_posterior",
# "zentrovaKit_limit_warning", ...). Each carries a field `kind`, the short
# text a batch row shows after "error: " or "warning: ", so that callers can
# catch a kind of failure with tryCatch() and a batch keeps it in a column.

# An error of the given kind ("input", "register", "model", "native", ...):
# class "zentrovaKit_<kind>_error".
zk_error <- function(kind, ...) {
  stop(errorCondition(paste0(...), kind = kind, call = NULL,
                      class = c(paste0("zentrovaKit_", kind, "_error"),
                                "zentrovaKit_error")))
}

# A warning with the given subclass (the part after "zentrovaKit_") and the
# short kind a batch shows for it.
zk_warning <- function(subclass, kind, ...) {
  warning(warningCondition(paste0(...), kind = kind, call = NULL,
                           class = c(paste0("zentrovaKit_", subclass),
                                     "zentrovaKit_warning")))
}

# The short kind of a condition: its own `kind` field when it is one of the
# package's, otherwise the package subclass stripped of its prefix, and for
# a condition from elsewhere "R" (a base R error or warning).
condition_kind <- function(cond) {
  kind <- cond$kind
  if (is.character(kind) && length(kind) == 1 && !is.na(kind)) return(kind)
  own <- grep("^zentrovaKit_", class(cond), value = TRUE)
  own <- setdiff(own, c("zentrovaKit_error", "zentrovaKit_warning"))
  if (length(own) == 0) return("R")
  gsub("_", " ", sub("_(error|warning)$", "", sub("^zentrovaKit_", "",
                                                   own[1])))
}

input_error <- function(...) {
  zk_error("input", ...)
}

model_error <- function(...) zk_error("model", ...)

register_error <- function(...) zk_error("register", ...)

# An interrupt that a run caught (to cancel its workers, keep what had
# finished) passed on to the caller: first as a condition of classes
# "zentrovaKit_interrupt" and "interrupt" carrying the run's fields (such as
# `partial`, the rows done), which the caller's tryCatch(interrupt = ) takes;
# when no handler takes it, raised again as a real interrupt, so that R ends
# the call as it does at any Ctrl-C: back to the prompt, or the end of a
# script without "Execution halted".
resignal_interrupt <- function(message, ...) {
  cond <- structure(class = c("zentrovaKit_interrupt", "interrupt",
                              "condition"),
                    list(message = message, call = NULL, ...))
  signalCondition(cond)
  native_raise_interrupt()
  invisible(NULL)
}

# The main job on the bundled synthetic register: estimate every person's
# infection date from the people and measurements tables, write the dated
# estimates to a CSV file and plot the intervals of the first 300 people.
# Usage: Rscript tools/example.R [estimates.csv] [estimates.png] [--overwrite]
#
# The two arguments are OUTPUT files. A file that exists is refused unless
# --overwrite is given, every file is written whole or not at all, and the
# exit status is 0 when both were written (1 when nothing was, 2 for
# arguments that cannot be understood), as for zentrovaKit::cli(), which
# does the work; for a register of your own use cli() with --people and
# --measurements.
args <- commandArgs(trailingOnly = TRUE)
overwrite <- "--overwrite" %in% args
files <- setdiff(args, "--overwrite")
if (length(files) > 2 || any(startsWith(files, "--"))) {
  message("Usage: Rscript tools/example.R [estimates.csv] [estimates.png] [--overwrite]\n",
          "(the arguments are output files; for your own register: ",
          "Rscript -e 'zentrovaKit::cli()' --args --help)")
  quit(save = "no", status = 2)
}
csv_file <- if (length(files) >= 1) files[1] else "infection_estimates.csv"
png_file <- if (length(files) >= 2) files[2] else "infection_estimates.png"
zentrovaKit::cli(c("--example", "--output", csv_file, "--plot", png_file,
                   if (overwrite) "--overwrite"), quit = TRUE)

#pragma once

namespace CLI {
class App;
}

namespace vantrel::cli {

// Rewrites the help of every option of `app` and its subcommands in plain
// words: what to give ("SECONDS", "FILE", "NAME") and, in brackets, its
// range, its default and what it cannot go with, instead of the parser's
// "FLOAT:FLOAT in [0.1 - 86400]=30". Call once every option is added.
void usePlainHelp(CLI::App& app);

}  // namespace vantrel::cli

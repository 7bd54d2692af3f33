// `kesmira glossary`: the company's names and words, which transcription spells as given.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "core/logging.h"
#include "core/text.h"
#include "pipeline/transcription_service.h"
#include "store/glossary.h"

namespace kesmira::cli {
namespace {

// Turns the --project option into a scope for the store, where no value stands for the common
// list. A blank name such as ' ' is refused rather than treated as absent, since that would
// silently widen a project's term to every meeting.
std::optional<std::string> project_scope(const std::optional<std::string>& project) {
    if (!project) return std::nullopt;
    const std::string name(strip(*project));
    if (name.empty()) throw UsageError("--project: a project name cannot be empty");
    // add and remove both come through here, so a project name is cleaned the same way when a term
    // is stored and when it is looked up.
    return pipeline::clean_project_name(name);
}

// Wraps whatever goes wrong on opening in a CommandError that says which store failed, so each
// command ends with the same message and exit code 1.
store::Glossary open_glossary() {
    try {
        return store::Glossary();
    } catch (const std::exception& e) {
        throw CommandError(std::string("the glossary cannot be opened: ") + e.what());
    }
}

}  // namespace

void add_glossary_command(CLI::App& parent, std::vector<Command>& commands) {
    auto* glossary = parent.add_subcommand(
        "glossary", "The names and words of your company, which transcription, search and minutes spell as given");
    glossary->require_subcommand(1);

    // Filled by the parser after this function has returned, so it is held by a shared_ptr that
    // the closure copies. The project is optional in order to tell an absent option from an empty
    // one.
    struct AddArgs {
        std::string term;
        std::string reading;
        std::optional<std::string> project;
    };
    auto add_args = std::make_shared<AddArgs>();
    auto* add = glossary->add_subcommand("add", "Add a term, or give a term already there a new reading");
    add->add_option("TERM", add_args->term, "The term as it is written (東和精機)")->required();
    add->add_option("--reading", add_args->reading, "How it is read, in kana (トウワセイキ)");
    add->add_option("--project", add_args->project, "Only for meetings of this project (default: every meeting)");
    commands.push_back({add, [add_args] {
        // Checked before the glossary is opened, so a bad --project ends the command without
        // touching the store.
        const auto project = project_scope(add_args->project);
        auto terms = open_glossary();
        try {
            terms.add(add_args->term, add_args->reading, project);
        } catch (const store::InvalidGlossaryTerm& e) {
            // Only a term the store refuses is the user's mistake, with exit code 2. Other errors
            // pass through and end as exit code 1.
            throw UsageError(std::string("the term cannot be added: ") + e.what());
        }
        // The temporary strings behind c_str() live until printf has returned, because they belong
        // to the same full expression.
        std::printf("Added '%s' to the glossary of %s.\n", std::string(strip(add_args->term)).c_str(),
                    project ? ("project '" + *project + "'").c_str() : "every meeting");
    }});

    struct RemoveArgs {
        std::string term;
        std::optional<std::string> project;
    };
    auto remove_args = std::make_shared<RemoveArgs>();
    auto* remove = glossary->add_subcommand("remove", "Remove a term");
    remove->add_option("TERM", remove_args->term, "The term as it is written")->required();
    remove->add_option("--project", remove_args->project, "From this project's list (default: the common list)");
    commands.push_back({remove, [remove_args] {
        const auto project = project_scope(remove_args->project);
        // Only the list named is searched: without --project a term that exists just in a
        // project's list is not found, and the command fails with exit code 1 instead of claiming
        // a removal.
        if (!open_glossary().remove(remove_args->term, project)) {
            throw CommandError("'" + std::string(strip(remove_args->term)) + "' is not in the glossary of " +
                               (project ? "project '" + *project + "'" : std::string("every meeting")));
        }
        std::printf("Removed '%s'.\n", std::string(strip(remove_args->term)).c_str());
    }});

    auto json = std::make_shared<bool>(false);
    auto* list = glossary->add_subcommand("list", "List the terms: the common list, then each project's");
    list->add_flag("--json", *json, "Print the terms as JSON");
    commands.push_back({list, [json] {
        const auto terms = open_glossary().list();
        // Comes before the check for an empty glossary, so a script that asks for JSON gets '[]'
        // and never the sentence meant for people.
        if (*json) {
            auto out = nlohmann::ordered_json::array();
            for (const auto& term : terms) {
                // A term of the common list has null as its project, where the plain listing says
                // '(every meeting)'. The count of uses appears only in this form.
                out.push_back({{"term", term.term},
                               {"reading", term.reading},
                               {"project", term.project ? nlohmann::ordered_json(*term.project) : nullptr},
                               {"uses", term.uses}});
            }
            std::printf("%s\n", out.dump(2).c_str());
            return;
        }
        if (terms.empty()) {
            std::printf("The glossary is empty. Add a term with `kesmira glossary add TERM --reading KANA`.\n");
            return;
        }
        for (const auto& term : terms) {
            // One row for each term with three columns parted by tabs. Term and project are made
            // printable on one line, so that a line break inside them cannot split the row.
            std::printf("%s\t%s\t%s\n", one_printable_line(term.term).c_str(), term.reading.c_str(),
                        term.project ? one_printable_line(*term.project).c_str() : "(every meeting)");
        }
    }});
}

}  // namespace kesmira::cli

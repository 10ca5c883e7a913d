// The HTML page builder: a settings page of the agent's size, with and
// without the page frame (whose host-name lookup goes to the resolver).
#include <benchmark/benchmark.h>

#include <string>

#include "api/html.h"
#include "base/pool.h"

namespace {

// Both benchmarks build this same body, so the gap between their figures is the cost of the page
// frame. The eight textboxes carry a value with quotes and an ampersand, and the textarea gets
// 2000 characters, so special characters and a long value are both in every page.
void settings_body(html_buffer_t* page)
{
    html_append_subtitle(page, "Host Agent Settings");
    html_append_spacer(page);
    html_begin_form(page, "/admin/form", "POST");
    html_begin_details_box(page, "Settings");
    for (int i = 0; i < 8; ++i)
        html_append_textbox(page, "Palomer Manager server", "PLX-Name", "mgr \"main\" & co", 40);
    html_append_password(page, "Admin password", "Admin-Password", "********", 20);
    html_append_uint_textbox(page, "HTTP Port", "HTTP-Port", 4092, 6);
    html_append_boolean_pulldown(page, "Remote upgrade", "Remote-Upgrade-Enabled", 1, "Enabled",
                                 "Disabled");
    html_append_textarea(page, "Roles", "Roles", std::string(2000, 'r').c_str(), 80, 12);
    html_end_details_box(page);
    html_append_submit_button(page, "Update");
    html_end_form(page);
}

void BM_HtmlSettingsBody(benchmark::State& state)
{
    for (auto _ : state) {
        html_buffer_t* page = html_buffer_new();
        settings_body(page);
        // Extraction and release happen inside the timed loop, so each iteration pays for them as
        // well as for building.
        char* text = html_buffer_extract_contents(page);
        benchmark::DoNotOptimize(text);
        pool_default_free(text);
        html_buffer_delete(page);
    }
    // Each iteration counts as one item, so items per second reads as whole bodies per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HtmlSettingsBody);

void BM_HtmlSettingsPage(benchmark::State& state)
{
    for (auto _ : state) {
        html_buffer_t* page = html_buffer_new();
        // This frame around the shared body is the only difference from BM_HtmlSettingsBody.
        html_begin_page(page, "Settings", 500);
        settings_body(page);
        html_end_page(page);
        char* text = html_buffer_extract_contents(page);
        benchmark::DoNotOptimize(text);
        pool_default_free(text);
        html_buffer_delete(page);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HtmlSettingsPage);

}  // namespace

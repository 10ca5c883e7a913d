// The branding sets of the welcome page; the build chooses one
// (TVX_BRANDING in src/qapid/CMakeLists.txt, "tarvex" by default).
#pragma once

typedef struct gui_branding_s {
    const char* product_name;   // "About %s" on the welcome page
    const char* vendor_link;    // where the logo leads
    const char* logo_style;     // style of the logo cell
    const char* outer_padding;  // cell padding of the outer and inner tables
    const char* inner_padding;
    const char* welcome_title;  // UTF-8
} gui_branding_t;

#ifdef TVX_BRANDING_NEUTRAL
// Without the vendor's name or background: for builds shipped under
// another name.
constexpr gui_branding_t gui_branding = {
    "Host Agent", "https://www.example.com/", "background-color: #FFFFFF", "4", "4",
    "Welcome to Host Agent",
};
#else
constexpr gui_branding_t gui_branding = {
    "Host Agent",
    "https://www.example.com/tarvex/",
    "background-image: url(/media/vendor_bg.gif)",
    "0",
    "0",
    "Welcome to Tarvex\xC2\xAE Host Agent",
};
#endif

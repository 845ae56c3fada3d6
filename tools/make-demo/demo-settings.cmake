# Build settings for the built-in demo, for `cmake -C tools/make-demo/demo-settings.cmake`: the
# digests of the synthetic single-screen pack resources that make-demo writes into its package,
# and placeholder credits. A build configured with them accepts the demo package and no real
# one. A test (DemoSettings in the asset tests) keeps these digests equal to the fixture's.
# FORCE: a build folder configured earlier without them takes them too.
set(KELVO_TOPSCREEN_UI_ATLAS_SHA256 "752b0ca2559880640c2dbc059d30d08ac25de6498b9b55786f321a3b9b7fb673" CACHE STRING "" FORCE)
set(KELVO_TOPSCREEN_LINK_ANIMATIONS_SHA256 "6b0a1a584d7e139200280667d6b984766c141cbb3f292f6b83986e46f9edebdf" CACHE STRING "" FORCE)
set(KELVO_TOPSCREEN_HD_FONT_SHA256 "ddbf23e201c51c82f84a29d0d4630dc73d84734c4fd4867a42ab0fbbca28f9db" CACHE STRING "" FORCE)
set(KELVO_TOPSCREEN_ATTRIBUTION "Demo textures and animations (synthetic)" CACHE STRING "" FORCE)
set(KELVO_TOPSCREEN_SOURCE_URL "https://example.invalid/ostrelin-demo" CACHE STRING "" FORCE)
set(KELVO_TOPSCREEN_HD_ATLAS_ATTRIBUTION "Demo HD interface pack (synthetic)" CACHE STRING "" FORCE)
set(KELVO_TOPSCREEN_FONT_ATTRIBUTION "Demo HD font (synthetic)" CACHE STRING "" FORCE)

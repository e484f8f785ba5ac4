# Build-time settings of the program. Every host and key lives here once; the
# generated header, the capability patterns and the embedded connection data
# are all derived from these values.
set(TOVI_CLOUD_HOST "cloud.tovi.example" CACHE STRING "Host of the cloud application")
set(TOVI_RELEASE_HOST "releases.tovi.example" CACHE STRING "Host of the release channel")
set(TOVI_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign.pub file that signs releases (empty: the key in config/)")
set(TOVI_IDENTIFIER "example.tovibot.desktop.cloudshell" CACHE STRING "Application identifier")
set(TOVI_VERSION "1.0.11")
set(TOVI_PRODUCT_NAME "Tovi Bot")
set(TOVI_PLATFORM "linux")
set(TOVI_WORKER_NAME "tovi-model-worker")
set(TOVI_KEYSEAL_NAME "tovi-keyseal")

# The merchant site of the business login: the host of the default login page, and the
# site's second host. Lower-case DNS names.
set(TOVI_MERCHANT_LOGIN_HOST "shop.merchant.example" CACHE STRING "Merchant host of the default business login page")
set(TOVI_MERCHANT_ADMIN_HOST "admin.merchant.example" CACHE STRING "Second host of the merchant site")
set_property(GLOBAL APPEND PROPERTY TOVI_E2E_HOSTS "${TOVI_MERCHANT_LOGIN_HOST}" "${TOVI_MERCHANT_ADMIN_HOST}")

# Model-provider sign-in: the providers' hosts and this program's registered public client
# ids (placeholders until the real registrations are set here or on the cmake command line).
set(TOVI_XAI_AUTH_ORIGIN "https://auth.xai.example" CACHE STRING "Origin of xAI's OAuth authorization server")
set(TOVI_XAI_ACCOUNT_HOST "accounts.xai.example" CACHE STRING "The only host xAI's sign-in URL may name")
set(TOVI_XAI_CLIENT_ID "5f0c8a3e-2b7d-4c19-9e64-1a8d3f7b2c05" CACHE STRING "Public client id registered with xAI")
set(TOVI_UNBIASED_PLATFORM_ORIGIN "https://platform.unbiased.example" CACHE STRING "Origin of the Unbiased AI platform")
set(TOVI_UNBIASED_CLIENT_ID "tovi-desktop-client-01" CACHE STRING "Public client id registered with Unbiased AI")
set(TOVI_GOOGLE_AUTH_ENDPOINT "https://accounts.google.com/o/oauth2/v2/auth" CACHE STRING "Google's OAuth 2.0 authorization endpoint")
set(TOVI_GOOGLE_TOKEN_ENDPOINT "https://oauth2.googleapis.com/token" CACHE STRING "Google's OAuth 2.0 token endpoint")

set(TOVI_CLOUD_APP_URL "https://${TOVI_CLOUD_HOST}/tovi-bot/bot")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/tovi/build_config.h @ONLY)

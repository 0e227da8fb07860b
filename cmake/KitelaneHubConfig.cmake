# Build-time configuration of the hub (HubConfig): where the catalogue and the account service
# are, which package-signing key is trusted, and which release channel is followed.
#
# KL_CONFIG names a configuration:
#   demo     (default) the local demo services: one kitelane-devserver on 127.0.0.1:3008 serves
#            the catalogue and the account API; trusts a demo Ed25519 key generated into the
#            build folder at configure time (kept when it is already there).
#   release  the maker's HTTPS hosts; trusts no key unless KL_TRUSTED_PUBLIC_KEY_FILE names one.
# The demo requires every catalogue to carry a valid publisher signature (the devserver signs
# its catalogues); the release configuration checks one when the server offers it, and from
# then on requires it at that address (KL_CATALOGUE_SIGNATURE: required or offered).
# Each of the other variables overrides one value of the named configuration when it is not
# empty after trimming.
#
# Sets for the rest of the build:
#   KL_HUB_CONFIG_SOURCE          the generated source defining builtHubValues()
#   KL_DEMO_SIGNING_PRIVATE_KEY   the demo private key (PEM, build folder only; demo only)
#   KL_DEMO_SIGNING_PUBLIC_KEY    its public key (PEM; demo only)
#   KL_DEMO_RSA_SIGNING_PRIVATE_KEY, KL_DEMO_RSA_SIGNING_PUBLIC_KEY
#                                 a demo RSA-PSS pair beside it (demo only)

set(KL_CONFIG "demo" CACHE STRING "Named hub configuration: demo or release")
set_property(CACHE KL_CONFIG PROPERTY STRINGS demo release)
set(KL_CATALOGUE_URL "" CACHE STRING
    "Catalogue manifest URL (empty: the named configuration's)")
set(KL_ACCOUNT_BASE_URL "" CACHE STRING
    "Account service base URL (empty: the named configuration's)")
set(KL_TRUSTED_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "PEM file of the trusted package-signing public key (empty: the named configuration's)")
set(KL_RELEASE_CHANNEL "" CACHE STRING "Release channel (empty: the named configuration's)")
set(KL_CATALOGUE_SIGNATURE "" CACHE STRING
    "Catalogue signature policy: required or offered (empty: the named configuration's)")

if(KL_CONFIG STREQUAL "demo")
    set(kl_default_manifest_url "http://127.0.0.1:3008/kitelane/tools/stable/manifests.json")
    set(kl_default_account_url "http://127.0.0.1:3008")
    set(kl_default_channel "stable")
    set(kl_default_catalogue_signature "required")

    # The demo signing key pair. The private key never leaves the build folder; the demo
    # catalogue server of this build signs its packages with it.
    find_program(KL_OPENSSL openssl REQUIRED)
    set(kl_key_dir ${CMAKE_BINARY_DIR}/demo-keys)
    set(KL_DEMO_SIGNING_PRIVATE_KEY ${kl_key_dir}/demo-signing-private.pem CACHE INTERNAL
        "Demo package-signing private key (PEM)")
    set(KL_DEMO_SIGNING_PUBLIC_KEY ${kl_key_dir}/demo-signing-public.pem CACHE INTERNAL
        "Demo package-signing public key (PEM)")
    if(NOT EXISTS ${KL_DEMO_SIGNING_PRIVATE_KEY})
        file(MAKE_DIRECTORY ${kl_key_dir})
        execute_process(
            COMMAND ${KL_OPENSSL} genpkey -algorithm ED25519 -out ${KL_DEMO_SIGNING_PRIVATE_KEY}
            RESULT_VARIABLE kl_result ERROR_VARIABLE kl_error)
        if(NOT kl_result EQUAL 0)
            message(FATAL_ERROR "Could not generate the demo signing key: ${kl_error}")
        endif()
        file(CHMOD ${KL_DEMO_SIGNING_PRIVATE_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
        file(REMOVE ${KL_DEMO_SIGNING_PUBLIC_KEY})
    endif()
    if(NOT EXISTS ${KL_DEMO_SIGNING_PUBLIC_KEY})
        execute_process(
            COMMAND ${KL_OPENSSL} pkey -in ${KL_DEMO_SIGNING_PRIVATE_KEY} -pubout
                    -out ${KL_DEMO_SIGNING_PUBLIC_KEY}
            RESULT_VARIABLE kl_result ERROR_VARIABLE kl_error)
        if(NOT kl_result EQUAL 0)
            message(FATAL_ERROR "Could not derive the demo public key: ${kl_error}")
        endif()
    endif()
    # A second demo pair for RSASSA-PSS, so that the demo catalogue can also show a package
    # signed that way (it verifies in a hub built to trust this key instead; see
    # devserver/README.md).
    set(KL_DEMO_RSA_SIGNING_PRIVATE_KEY ${kl_key_dir}/demo-signing-rsa-private.pem CACHE INTERNAL
        "Demo RSA-PSS package-signing private key (PEM)")
    set(KL_DEMO_RSA_SIGNING_PUBLIC_KEY ${kl_key_dir}/demo-signing-rsa-public.pem CACHE INTERNAL
        "Demo RSA-PSS package-signing public key (PEM)")
    if(NOT EXISTS ${KL_DEMO_RSA_SIGNING_PRIVATE_KEY})
        file(MAKE_DIRECTORY ${kl_key_dir})
        execute_process(
            COMMAND ${KL_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072
                    -out ${KL_DEMO_RSA_SIGNING_PRIVATE_KEY}
            RESULT_VARIABLE kl_result ERROR_VARIABLE kl_error)
        if(NOT kl_result EQUAL 0)
            message(FATAL_ERROR "Could not generate the demo RSA signing key: ${kl_error}")
        endif()
        file(CHMOD ${KL_DEMO_RSA_SIGNING_PRIVATE_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
        file(REMOVE ${KL_DEMO_RSA_SIGNING_PUBLIC_KEY})
    endif()
    if(NOT EXISTS ${KL_DEMO_RSA_SIGNING_PUBLIC_KEY})
        execute_process(
            COMMAND ${KL_OPENSSL} pkey -in ${KL_DEMO_RSA_SIGNING_PRIVATE_KEY} -pubout
                    -out ${KL_DEMO_RSA_SIGNING_PUBLIC_KEY}
            RESULT_VARIABLE kl_result ERROR_VARIABLE kl_error)
        if(NOT kl_result EQUAL 0)
            message(FATAL_ERROR "Could not derive the demo RSA public key: ${kl_error}")
        endif()
    endif()
    set(kl_default_key_file ${KL_DEMO_SIGNING_PUBLIC_KEY})
elseif(KL_CONFIG STREQUAL "release")
    set(kl_default_manifest_url
        "https://catalog.kitelane.app/kitelane/tools/stable/manifests.json")
    set(kl_default_account_url "https://account.kitelane.app")
    set(kl_default_channel "stable")
    set(kl_default_key_file "")
    set(kl_default_catalogue_signature "offered")
else()
    message(FATAL_ERROR "KL_CONFIG must be demo or release, not '${KL_CONFIG}'")
endif()

# An override wins when it is not empty after trimming.
function(kl_pick out override fallback)
    string(STRIP "${override}" value)
    if(value STREQUAL "")
        set(value "${fallback}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

kl_pick(KL_HUB_MANIFEST_URL "${KL_CATALOGUE_URL}" "${kl_default_manifest_url}")
kl_pick(KL_HUB_ACCOUNT_BASE_URL "${KL_ACCOUNT_BASE_URL}" "${kl_default_account_url}")
kl_pick(KL_HUB_RELEASE_CHANNEL "${KL_RELEASE_CHANNEL}" "${kl_default_channel}")
kl_pick(kl_key_file "${KL_TRUSTED_PUBLIC_KEY_FILE}" "${kl_default_key_file}")
kl_pick(KL_HUB_CATALOGUE_SIGNATURE "${KL_CATALOGUE_SIGNATURE}"
        "${kl_default_catalogue_signature}")
if(NOT KL_HUB_CATALOGUE_SIGNATURE MATCHES "^(required|offered)$")
    message(FATAL_ERROR "KL_CATALOGUE_SIGNATURE must be required or offered, not "
                        "'${KL_HUB_CATALOGUE_SIGNATURE}'")
endif()

set(KL_HUB_TRUSTED_PUBLIC_KEY_PEM "")
if(NOT kl_key_file STREQUAL "")
    if(NOT EXISTS ${kl_key_file})
        message(FATAL_ERROR "The trusted public key file ${kl_key_file} does not exist")
    endif()
    file(READ ${kl_key_file} KL_HUB_TRUSTED_PUBLIC_KEY_PEM)
    string(STRIP "${KL_HUB_TRUSTED_PUBLIC_KEY_PEM}" KL_HUB_TRUSTED_PUBLIC_KEY_PEM)
    if(NOT KL_HUB_TRUSTED_PUBLIC_KEY_PEM STREQUAL "" AND
       NOT KL_HUB_TRUSTED_PUBLIC_KEY_PEM MATCHES "-----BEGIN PUBLIC KEY-----")
        message(FATAL_ERROR "${kl_key_file} holds no PEM public key (BEGIN PUBLIC KEY)")
    endif()
    # A changed key file reconfigures the build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kl_key_file})
endif()

# The values are embedded as raw string literals; refuse the one sequence that would end one.
foreach(kl_var KL_HUB_MANIFEST_URL KL_HUB_ACCOUNT_BASE_URL KL_HUB_RELEASE_CHANNEL
               KL_HUB_TRUSTED_PUBLIC_KEY_PEM)
    string(FIND "${${kl_var}}" ")kl_value\"" kl_pos)
    if(NOT kl_pos EQUAL -1)
        message(FATAL_ERROR "${kl_var} must not contain ')kl_value\"'")
    endif()
endforeach()

set(KL_HUB_CONFIG_SOURCE ${CMAKE_BINARY_DIR}/generated/hub_config_values.cpp)
configure_file(${PROJECT_SOURCE_DIR}/core/hub_config_values.cpp.in ${KL_HUB_CONFIG_SOURCE} @ONLY)
message(STATUS "Hub configuration: ${KL_CONFIG} (catalogue ${KL_HUB_MANIFEST_URL}, "
               "account ${KL_HUB_ACCOUNT_BASE_URL}, channel ${KL_HUB_RELEASE_CHANNEL}, "
               "catalogue signature ${KL_HUB_CATALOGUE_SIGNATURE})")

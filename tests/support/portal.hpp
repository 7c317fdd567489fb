#pragma once
// The portal's packages by their short names, for tests of app/: one list instead of a block of
// aliases in every test file. (lib/'s namespaces, `web` included, are already short.)
// The namespaces, declared, so that each alias stands whatever the test includes.
namespace brevalo::api {}
namespace brevalo::config {}
namespace brevalo::delivery::middleware {}
namespace brevalo::delivery::web {}
namespace brevalo::delivery::web::api::public_ {}
namespace brevalo::delivery::web::general {}
namespace brevalo::langs {}
namespace brevalo::model {}
namespace brevalo::service::accountService {}
namespace brevalo::service::authService {}
namespace brevalo::service::emailService {}
namespace brevalo::service::eventService {}
namespace brevalo::service::langsService {}
namespace brevalo::service::mfaService {}
namespace brevalo::service::sessionService {}
namespace brevalo::templ::layout {}
namespace brevalo::utils::i18n {}
namespace brevalo::utils::responseErrors {}
namespace brevalo::utils::version {}
namespace brevalo::view {}

namespace account = brevalo::service::accountService;
namespace api = brevalo::api;
namespace authService = brevalo::service::authService;
namespace config = brevalo::config;
namespace emailService = brevalo::service::emailService;
namespace eventService = brevalo::service::eventService;
namespace general = brevalo::delivery::web::general;
namespace i18n = brevalo::utils::i18n;
namespace langs = brevalo::langs;
namespace langsService = brevalo::service::langsService;
namespace layout = brevalo::templ::layout;
namespace mfa = brevalo::service::mfaService;
namespace middleware = brevalo::delivery::middleware;
namespace model = brevalo::model;
namespace public_ = brevalo::delivery::web::api::public_;
namespace re = brevalo::utils::responseErrors;
namespace server = brevalo::delivery::web;
namespace sessionService = brevalo::service::sessionService;
namespace version = brevalo::utils::version;
namespace view = brevalo::view;

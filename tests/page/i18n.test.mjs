// Checks of the page's text table (ui/i18n.js): its shape, the texts that must read exactly so,
// the placeholders the scripts fill in, and the writing conventions of each language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadI18n } from './pagefiles.mjs';

const LANGS = ['it', 'en', 'de', 'fr'];

// Every key in table order, grouped by where the page shows it; `guide` closes each set.
const KEYS = [
  'appSub', 'user', 'pass', 'server', 'login', 'logout', 'loginHint', 'errLogin', 'errLocked',
  'errMustChange', 'errNet', 'errGeneric',
  'navMiner', 'navRewards', 'navWallet', 'navTx', 'navChain', 'navDev', 'navGuide',
  'founder', 'mining', 'idle', 'start', 'stop', 'hashrate', 'threads', 'intensity', 'intensityHint',
  'session', 'sessHashes', 'sessFound', 'sessEarned', 'sessUptime', 'job', 'jobBlock', 'jobDiff',
  'jobReward', 'jobChallenge', 'jobExpected', 'waiting', 'noJob', 'perThread', 'console',
  'logStart', 'logStop', 'logJob', 'logFound', 'logMined', 'logStale', 'logSubmitErr', 'logNetErr',
  'myKavo', 'totalMined', 'blocksMined', 'bonusEarned', 'rewardsHistory', 'cumulative', 'noRewards',
  'address', 'copy', 'copied', 'balances', 'send', 'asset', 'to', 'amount', 'sent', 'noAsset', 'receiveHint',
  'txIn', 'txOut', 'txMint', 'txCredit', 'date', 'type', 'from', 'toShort', 'value', 'status', 'noTx',
  'tokenMoves', 'niboMoves',
  'chainNet', 'chainBlock', 'chainTxs', 'chainAccounts', 'chainContracts', 'chainPrice', 'kavoNet',
  'supply', 'maxSupply', 'height', 'reward', 'nextHalving', 'blocksLeft', 'netHash', 'founders',
  'lastKavo', 'lastBlocks', 'lastTxs', 'miner', 'txsCount', 'openScan',
  'devTitle', 'devSettings', 'batch', 'batchHint', 'poll', 'autostart', 'apiUrl', 'save', 'saved',
  'bench', 'benchRun', 'benchRes', 'calc', 'calcHint', 'calcGo', 'calcOk', 'calcKo', 'keccakT',
  'apiConsole', 'apiConsoleHint', 'run', 'sim', 'simHint', 'simReward', 'simHalving', 'simSpacing',
  'simCap', 'simResult', 'contract', 'rules', 'system', 'version', 'cpu',
  'guide',
];

// The placeholders the callers fill in; no other text may hold one.
const PLACEHOLDERS = {
  logStart: ['t'], logJob: ['h', 'd'], logFound: ['n'], logMined: ['h', 'r'], logSubmitErr: ['e'],
  sent: ['h'], benchRes: ['t', 'r'], simResult: ['s', 'y'],
};

// Texts that must read exactly so, in it / en / de / fr.
const EXACT = {
  logStart: ["Mining avviato con {t} thread", "Mining started with {t} threads", "Mining mit {t} Threads gestartet", "Minage lancé avec {t} threads"],
  logJob: ["Nuovo lavoro: blocco #{h} · difficoltà {d}", "New job: block #{h} · difficulty {d}", "Neuer Auftrag: Block #{h} · Schwierigkeit {d}", "Nouveau travail : bloc #{h} · difficulté {d}"],
  logFound: ["Soluzione trovata! nonce {n} · invio alla blockchain…", "Solution found! nonce {n} · sending to the blockchain…", "Lösung gefunden! Nonce {n} · Senden an die Blockchain…", "Solution trouvée ! nonce {n} · envoi à la blockchain…"],
  logMined: ["BLOCCO #{h} MINATO · +{r} KAVO", "BLOCK #{h} MINED · +{r} KAVO", "BLOCK #{h} GEMINT · +{r} KAVO", "BLOC #{h} MINÉ · +{r} KAVO"],
  logSubmitErr: ["Invio non riuscito: {e}", "Submission failed: {e}", "Senden fehlgeschlagen: {e}", "Envoi échoué : {e}"],
  sent: ["Inviato! Transazione {h}", "Sent! Transaction {h}", "Gesendet! Transaktion {h}", "Envoyé ! Transaction {h}"],
  noAsset: ["Scegli una moneta o un token.", "Choose a coin or token.", "Wähle eine Münze oder einen Token.", "Choisissez une monnaie ou un jeton."],
  benchRes: ["{t} thread: {r}", "{t} threads: {r}", "{t} Threads: {r}", "{t} threads : {r}"],
  simResult: ["Offerta totale teorica: {s} · 99% emesso dopo ~{y} anni", "Theoretical total supply: {s} · 99% issued after ~{y} years", "Theoretische Gesamtmenge: {s} · 99 % ausgegeben nach ~{y} Jahren", "Offre totale théorique : {s} · 99 % émis après ~{y} ans"],
  errLogin: ["Nome utente o password errati.", "Wrong username or password.", "Benutzername oder Passwort falsch.", "Nom d’utilisateur ou mot de passe incorrect."],
  errLocked: ["Account bloccato temporaneamente: riprova più tardi.", "Account temporarily locked: try again later.", "Konto vorübergehend gesperrt: versuche es später.", "Compte temporairement bloqué : réessayez plus tard."],
  errNet: ["Server non raggiungibile. Controlla la connessione.", "Server unreachable. Check your connection.", "Server nicht erreichbar. Prüfe die Verbindung.", "Serveur injoignable. Vérifiez la connexion."],
  errGeneric: ["Errore", "Error", "Fehler", "Erreur"],
  logStop: ["Mining fermato", "Mining stopped", "Mining gestoppt", "Minage arrêté"],
  logStale: ["Un altro miner è arrivato prima: si riparte.", "Another miner was first: restarting.", "Ein anderer Miner war schneller: Neustart.", "Un autre mineur a été plus rapide : on repart."],
  logNetErr: ["Server non raggiungibile, riprovo…", "Server unreachable, retrying…", "Server nicht erreichbar, neuer Versuch…", "Serveur injoignable, nouvel essai…"],
  waiting: ["Blocco risolto: in attesa del prossimo…", "Block solved: waiting for the next one…", "Block gelöst: warte auf den nächsten…", "Bloc résolu : en attente du suivant…"],
  noJob: ["In attesa del lavoro dal server…", "Waiting for work from the server…", "Warte auf Arbeit vom Server…", "En attente du travail du serveur…"],
  noRewards: ["Ancora nessun blocco: avvia il mining!", "No blocks yet: start mining!", "Noch keine Blöcke: starte das Mining!", "Aucun bloc pour l’instant : lancez le minage !"],
  noTx: ["Nessuna transazione.", "No transactions.", "Keine Transaktionen.", "Aucune transaction."],
  calcOk: ["Valido: sotto il target attuale", "Valid: below the current target", "Gültig: unter dem aktuellen Ziel", "Valide : sous la cible actuelle"],
  calcKo: ["Non valido: sopra il target attuale", "Invalid: above the current target", "Ungültig: über dem aktuellen Ziel", "Invalide : au-dessus de la cible actuelle"],
  appSub: ["Mining Proof-of-Work della moneta KAVO", "Proof-of-Work mining of the KAVO coin", "Proof-of-Work-Mining der Münze KAVO", "Minage Proof-of-Work de la monnaie KAVO"],
  founder: ["Founder +25%", "Founder +25%", "Founder +25 %", "Founder +25 %"],
  sessEarned: ["KAVO guadagnati", "KAVO earned", "Verdiente KAVO", "KAVO gagnés"],
  myKavo: ["I miei KAVO", "My KAVO", "Meine KAVO", "Mes KAVO"],
  txCredit: ["Accredito NIBO", "NIBO credit", "NIBO-Gutschrift", "Crédit NIBO"],
  niboMoves: ["Movimenti NIBO", "NIBO movements", "NIBO-Bewegungen", "Mouvements NIBO"],
  chainNet: ["Tarsel Network", "Tarsel Network", "Tarsel Network", "Tarsel Network"],
  chainPrice: ["Prezzo interno NIBO", "NIBO internal price", "Interner NIBO-Preis", "Prix interne NIBO"],
  kavoNet: ["Rete KAVO", "KAVO network", "KAVO-Netzwerk", "Réseau KAVO"],
  height: ["Altezza KAVO", "KAVO height", "KAVO-Höhe", "Hauteur KAVO"],
  lastKavo: ["Ultimi blocchi KAVO", "Latest KAVO blocks", "Letzte KAVO-Blöcke", "Derniers blocs KAVO"],
  openScan: ["Apri in Tarsel Scan", "Open in Tarsel Scan", "In Tarsel Scan öffnen", "Ouvrir dans Tarsel Scan"],
  contract: ["Contratto KAVO", "KAVO contract", "KAVO-Vertrag", "Contrat KAVO"],
  txsCount: ["tx", "tx", "Tx", "tx"],
  benchRun: ["Misura la velocità (5 s)", "Measure speed (5 s)", "Geschwindigkeit messen (5 s)", "Mesurer la vitesse (5 s)"],
  poll: ["Aggiornamento lavoro (ms)", "Job refresh (ms)", "Auftrag aktualisieren (ms)", "Actualisation du travail (ms)"],
  loginHint: ["Usa lo stesso account della Tarsel App. Non hai un account? Chiedilo all’amministrazione della DAO.", "Use the same account as the Tarsel App. No account? Ask the DAO administration.", "Verwende dasselbe Konto wie in der Tarsel App. Kein Konto? Frage die DAO-Verwaltung.", "Utilisez le même compte que la Tarsel App. Pas de compte ? Demandez-le à l’administration de la DAO."],
  intensityHint: ["Sotto il 100% il miner fa delle pause: il computer resta fresco e reattivo.", "Below 100% the miner takes short breaks: your computer stays cool and responsive.", "Unter 100 % macht der Miner kurze Pausen: Der Computer bleibt kühl und reaktionsschnell.", "Sous 100 %, le mineur fait de courtes pauses : l’ordinateur reste frais et réactif."],
  receiveHint: ["Per ricevere, comunica il tuo nome utente o questo indirizzo.", "To receive, share your username or this address.", "Zum Empfangen teile deinen Benutzernamen oder diese Adresse.", "Pour recevoir, communiquez votre nom d’utilisateur ou cette adresse."],
  batchHint: ["Tentativi tra un controllo e l’altro. Più alto = un po’ più veloce, meno reattivo ai nuovi blocchi.", "Attempts between checks. Higher = slightly faster, less reactive to new blocks.", "Versuche zwischen zwei Kontrollen. Höher = etwas schneller, reagiert langsamer auf neue Blöcke.", "Tentatives entre deux contrôles. Plus haut = un peu plus rapide, moins réactif aux nouveaux blocs."],
  calcHint: ["keccak256(challenge ‖ indirizzo ‖ nonce): lo stesso calcolo che fa il contratto KAVO.", "keccak256(challenge ‖ address ‖ nonce): the same calculation the KAVO contract does.", "keccak256(Challenge ‖ Adresse ‖ Nonce): dieselbe Berechnung wie im KAVO-Vertrag.", "keccak256(challenge ‖ adresse ‖ nonce) : le même calcul que le contrat KAVO."],
  apiConsoleHint: ["Esegue una GET sul server (es. /api/kavo/work).", "Runs a GET on the server (e.g. /api/kavo/work).", "Führt ein GET auf dem Server aus (z. B. /api/kavo/work).", "Exécute un GET sur le serveur (ex. /api/kavo/work)."],
  simHint: ["Prova parametri diversi e guarda la curva di emissione. Le regole del contratto KAVO pubblicato non cambiano: per regole nuove si pubblica un nuovo contratto dalla sezione Developer dell’app.", "Try different parameters and see the emission curve. The rules of the deployed KAVO contract never change: new rules mean deploying a new contract from the app’s Developer section.", "Probiere andere Parameter und sieh dir die Ausgabekurve an. Die Regeln des veröffentlichten KAVO-Vertrags ändern sich nie: Neue Regeln bedeuten einen neuen Vertrag aus dem Developer-Bereich der App.", "Essayez d’autres paramètres et regardez la courbe d’émission. Les règles du contrat KAVO publié ne changent jamais : de nouvelles règles impliquent un nouveau contrat publié depuis la section Developer de l’app."],
  navWallet: ["Wallet", "Wallet", "Wallet", "Wallet"],
  navChain: ["Blockchain", "Blockchain", "Blockchain", "Blockchain"],
  navDev: ["Developer", "Developer", "Developer", "Developer"],
  jobChallenge: ["Challenge", "Challenge", "Challenge", "Challenge"],
  bench: ["Benchmark", "Benchmark", "Benchmark", "Benchmark"],
};

// The guide's titles, in topic order, in it / en / de / fr.
const GUIDE_TITLES = [
  ["Cos’è KAVO", "What KAVO is", "Was KAVO ist", "Ce qu’est KAVO"],
  ["Cosa fa il miner", "What the miner does", "Was der Miner tut", "Ce que fait le mineur"],
  ["Perché è sicuro", "Why it is safe", "Warum es sicher ist", "Pourquoi c’est sûr"],
  ["La difficoltà", "Difficulty", "Die Schwierigkeit", "La difficulté"],
  ["Thread e intensità", "Threads and intensity", "Threads und Intensität", "Threads et intensité"],
  ["Founder", "Founders", "Founder", "Founders"],
  ["Gara tra miner", "Racing other miners", "Wettlauf der Miner", "Course entre mineurs"],
  ["Valore", "Value", "Wert", "Valeur"],
];

// errMustChange: fixed text around the account web app's address.
const MUST_CHANGE = {
  it: ['Devi prima cambiare la password provvisoria su ', ', poi torna qui.'],
  en: ['First change your temporary password on ', ', then come back here.'],
  de: ['Ändere zuerst dein temporäres Passwort auf ', ' und komm dann zurück.'],
  fr: ['Changez d’abord votre mot de passe provisoire sur ', ', puis revenez ici.'],
};

// What each guide text must state, written the way each language groups numbers.
const GUIDE_FACTS = [
  { it: ['420.000.000', '1.000 KAVO', '210.000', 'Bitcoin', 'Tarsel DAO'],
    en: ['420,000,000', '1,000 KAVO', '210,000', 'Bitcoin', 'Tarsel DAO'],
    de: ['420’000’000', '1’000 KAVO', '210’000', 'Bitcoin', 'Tarsel DAO'],
    fr: ['420 000 000', '1 000 KAVO', '210 000', 'Bitcoin', 'Tarsel DAO'] },
  { all: ['32', 'keccak256'] },
  { all: ['12', 'DAO'] },
  { all: ['10 ', '144 ', ' 4 ', '40 '] },
  { it: ['100%', 'H/s'], en: ['100%', 'H/s'], de: ['100 %', 'H/s'], fr: ['100 %', 'H/s'] },
  { it: ['100 ', '25%', '420'], en: ['100 ', '25%', '420'], de: ['100 ', '25 %', '420'], fr: ['100 ', '25 %', '420'] },
  { all: [] },
  { all: ['KAVO', 'NIBO', 'Tarsel Network', 'Tarsel DAO'] },
];

const GROUP_SEPARATOR = { it: '.', en: ',', de: '’', fr: ' ' };

const { source, table, assigned, globals } = loadI18n();

// Every text of one language, with a label for messages: the 136 plain texts and the guide's.
function textsOf(lang) {
  const out = [];
  for (const [key, value] of Object.entries(table[lang])) {
    if (key === 'guide') {
      value.forEach(([title, text], i) => { out.push([`guide[${i}] title`, title], [`guide[${i}] text`, text]); });
    } else {
      out.push([key, value]);
    }
  }
  return out;
}

const placeholderNames = (text) => [...text.matchAll(/\{([a-z])\}/g)].map((m) => m[1]).sort();

test('the script is one comment line and one assignment to window.I18N, nothing else', () => {
  const lines = source.split('\n');
  assert.match(lines[0], /^\/\/ \S/);
  assert.match(lines[1], /^window\.I18N = \{$/);
  assert.match(source, /\n\};\n$/);
  // Outside the string literals there is only object-literal structure: no comment, code or template.
  const structure = lines.slice(1).join('\n').replace(/"(?:[^"\\\n]|\\.)*"/g, '""');
  const stray = /\/\/|\/\*|\bfunction\b|=>|[`'()+]/.exec(structure);
  assert.equal(stray, null, stray && `unexpected ${stray[0]} in the table`);
  assert.deepEqual(assigned, ['I18N']);
  assert.deepEqual(globals, []);
});

test('four languages in order, each with the same 137 keys in the same order', () => {
  assert.deepEqual(Object.keys(table), LANGS);
  assert.equal(KEYS.length, 137);
  for (const lang of LANGS) {
    assert.deepEqual(Object.keys(table[lang]), KEYS, lang);
  }
});

test('every text is a non-empty string; guide is eight [title, text] pairs', () => {
  for (const lang of LANGS) {
    for (const key of KEYS.slice(0, -1)) {
      const v = table[lang][key];
      assert.equal(typeof v, 'string', `${lang}.${key}`);
      assert.ok(v.trim().length > 0 && v === v.trim(), `${lang}.${key} is empty or padded`);
    }
    const guide = table[lang].guide;
    assert.ok(Array.isArray(guide), `${lang}.guide`);
    assert.equal(guide.length, 8, `${lang}.guide`);
    for (const pair of guide) {
      assert.ok(Array.isArray(pair) && pair.length === 2, `${lang}.guide pair`);
      for (const s of pair) assert.ok(typeof s === 'string' && s.trim().length > 0, `${lang}.guide`);
    }
  }
});

test('placeholders: the same names in every language, only in the keys the callers fill', () => {
  for (const lang of LANGS) {
    for (const [label, text] of textsOf(lang)) {
      // A brace may appear only as part of a one-letter placeholder.
      assert.doesNotMatch(text.replace(/\{[a-z]\}/g, ''), /[{}]/, `${lang}.${label}: stray brace`);
      const want = PLACEHOLDERS[label] ? [...PLACEHOLDERS[label]].sort() : [];
      assert.deepEqual(placeholderNames(text), want, `${lang}.${label}`);
    }
  }
});

test('no text holds markup characters or a double quote', () => {
  for (const lang of LANGS) {
    for (const [label, text] of textsOf(lang)) {
      assert.doesNotMatch(text, /[<>&"]/, `${lang}.${label}`);
    }
  }
});

test('the fixed texts read exactly as agreed', () => {
  for (const [key, want] of Object.entries(EXACT)) {
    LANGS.forEach((lang, i) => assert.equal(table[lang][key], want[i], `${lang}.${key}`));
  }
});

test('the guide titles read exactly as agreed, in the same topic order', () => {
  GUIDE_TITLES.forEach((want, n) => {
    LANGS.forEach((lang, i) => assert.equal(table[lang].guide[n][0], want[i], `${lang} guide ${n + 1}`));
  });
});

test('errMustChange names the same https address of the account web app in every language', () => {
  const addresses = LANGS.map((lang) => {
    const text = table[lang].errMustChange;
    const [head, tail] = MUST_CHANGE[lang];
    assert.ok(text.startsWith(head) && text.endsWith(tail), `${lang}: ${text}`);
    return text.slice(head.length, text.length - tail.length);
  });
  assert.equal(new Set(addresses).size, 1, addresses.join(' | '));
  assert.match(addresses[0], /^https:\/\/[a-z0-9-]+(\.[a-z0-9-]+)+$/);
});

test('the guide texts state their facts and numbers, grouped the way each language writes them', () => {
  for (const lang of LANGS) {
    const guide = table[lang].guide;
    GUIDE_FACTS.forEach((facts, n) => {
      for (const fact of facts.all || facts[lang]) {
        assert.ok(guide[n][1].includes(fact), `${lang} guide ${n + 1} lacks ${JSON.stringify(fact)}`);
      }
    });
    for (const [, text] of guide) {
      for (const m of text.matchAll(/\d{1,3}(?:[.,’ ]\d{3})+/g)) {
        const seps = new Set(m[0].replace(/\d/g, ''));
        assert.deepEqual([...seps], [GROUP_SEPARATOR[lang]], `${lang}: ${m[0]} in ${text}`);
      }
    }
  }
});

test('writing conventions: typographic apostrophes and ellipsis, quotes of each language', () => {
  for (const lang of LANGS) {
    for (const [label, text] of textsOf(lang)) {
      assert.doesNotMatch(text, /'/, `${lang}.${label}: straight apostrophe`);
      assert.doesNotMatch(text, /\.\.\./, `${lang}.${label}: three dots instead of …`);
      assert.doesNotMatch(text, / {2}|[\u00a0\u202f\u2009]/, `${lang}.${label}: double or special blank`);
      if (lang === 'it' || lang === 'en') assert.doesNotMatch(text, /[«»]/, `${lang}.${label}`);
      else assert.doesNotMatch(text, /[“”]/, `${lang}.${label}`);
    }
  }
  const quoted = (lang, open) => table[lang].guide.some(([, text]) => text.includes(open));
  for (const lang of ['it', 'en']) assert.ok(quoted(lang, '“'), `${lang} guide quotes with “ ”`);
  for (const lang of ['de', 'fr']) assert.ok(quoted(lang, '«'), `${lang} guide quotes with « »`);
});

test('per-language spacing: French blanks before : ! ? ; and inside « », the percent sign', () => {
  for (const [label, text] of textsOf('fr')) {
    const plain = text.replace(/https?:\/\//g, '');
    assert.doesNotMatch(plain, /\S[:!?;]/, `fr.${label}: ${text}`);
    assert.doesNotMatch(text, /«\S|\S»/, `fr.${label}: ${text}`);
  }
  for (const lang of LANGS) {
    for (const [label, text] of textsOf(lang)) {
      if (lang === 'de' || lang === 'fr') assert.doesNotMatch(text, /\d%/, `${lang}.${label}: ${text}`);
      else assert.doesNotMatch(text, /\d %/, `${lang}.${label}: ${text}`);
    }
    for (const [label, text] of textsOf(lang)) {
      if (lang !== 'fr') assert.doesNotMatch(text.replace(/https?:\/\//g, ''), / [:!?;]/, `${lang}.${label}`);
    }
  }
});
